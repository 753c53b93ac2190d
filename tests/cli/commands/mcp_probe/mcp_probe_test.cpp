// `nuvex mcp-probe` as a whole process against the reference MCP server over
// stdio, in a settings root of its own.

#include <gtest/gtest.h>

#include <array>

#include "base/json.hpp"
#include "core/session/session_manager.hpp"
#include "fakes/everything_server.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli {
namespace {

using base::Json;
using testing::NuvexRun;

class McpProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(fakes::kEverythingServer)) GTEST_SKIP() << "run scripts/install-deps.sh first";
  }

  const std::string server_ = "node " + fakes::kEverythingServer.native() + " stdio";

  NuvexRun probe(std::optional<std::string> script = std::nullopt) {
    std::vector<std::string> args = {"mcp-probe", server_};
    if (script) {
      const auto file = root_.path() / "script.json";
      fakes::write_file(file, *script);
      args.insert(args.end(), {"--script", file.native()});
    }
    return testing::run_nuvex(root_.path(), std::move(args));
  }
  // The results of a run that must succeed.
  Json results(std::optional<std::string> script = std::nullopt) {
    auto run = probe(std::move(script));
    EXPECT_EQ(run.status, 0) << run.err;
    if (run.status != 0) return Json::array();
    const Json doc = Json::parse(run.out);
    EXPECT_EQ(run.out, doc.dump(2) + "\n") << "pretty JSON and a line feed";
    return doc["results"];
  }
  // The text of every content item of a call's result, joined.
  static std::string texts(const Json& call) {
    std::string out;
    for (const auto& item : call["result"]["content"]) out += item.value("text", "");
    return out;
  }

  fakes::TempDir root_{"nuvex-mcp-probe"};
};

TEST_F(McpProbe, WithoutAScriptItListsToolsPromptsAndResourcesInAHiddenSession) {
  const Json listed = results();
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(listed[0]["action"], "listTools");
  EXPECT_EQ(listed[1]["action"], "listPrompts");
  EXPECT_EQ(listed[2]["action"], "listResources");
  bool echo = false;
  for (const auto& tool : listed[0]["result"]["tools"]) echo = echo || tool["name"] == "echo";
  EXPECT_TRUE(echo) << listed[0].dump();
  EXPECT_TRUE(listed[1]["result"].is_array());
  EXPECT_FALSE(listed[1]["result"].empty());
  EXPECT_FALSE(listed[2]["result"]["resources"].empty());

  auto sessions = session::SessionManager::create(root_.path() / "data");
  ASSERT_TRUE(sessions);
  auto hidden = sessions->list_sessions_by_types(std::array{session::SessionType::Hidden}, {});
  ASSERT_TRUE(hidden);
  ASSERT_EQ(hidden->size(), 1u);
  EXPECT_EQ((*hidden)[0].name, "MCP Probe");
  EXPECT_EQ((*hidden)[0].working_dir, std::filesystem::current_path());
}

TEST_F(McpProbe, ScriptedCallsAndAnEmptyScript) {
  const Json called = results(R"({"comment": "two calls", "steps": [
      {"action": "callTool", "name": "echo", "arguments": {"message": "over stdio"}},
      {"action": "callTool", "name": "get-sum", "arguments": {"a": 2, "b": 3}}]})");
  ASSERT_EQ(called.size(), 2u);
  EXPECT_EQ(called[0]["action"], "callTool");
  EXPECT_EQ(called[0]["name"], "echo");
  EXPECT_EQ(texts(called[0]), "Echo: over stdio");
  EXPECT_NE(texts(called[1]).find('5'), std::string::npos) << called[1].dump();

  auto empty = probe(R"({"steps": []})");
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "{\n  \"results\": []\n}\n");
}

TEST_F(McpProbe, FailuresPrintNothingOnStandardOutput) {
  struct Case {
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      {R"({"steps": [{"action": "listTools"}, {"action": "callTool", "name": "nope"}]})",
       "Tool 'probe__nope' not found. Available tools: [probe__"},
      {R"({"steps": [{"action": "ListTools"}]})", "unknown variant `ListTools`"},
      {"{}", "missing field `steps`"},
      {R"({"steps": [], "protocolVersion": "latest"})", "invalid MCP protocol version `latest`"},
  };
  for (const auto& c : cases) {
    auto run = probe(c.script);
    EXPECT_EQ(run.status, 1) << c.script;
    EXPECT_EQ(run.out, "") << c.script;
    EXPECT_TRUE(run.err.starts_with("Error: ")) << run.err;
    EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
  }
  auto no_command = testing::run_nuvex(root_.path(), {"mcp-probe", "  "});
  EXPECT_EQ(no_command.status, 1);
  EXPECT_NE(no_command.err.find("No command provided in extension string"), std::string::npos) << no_command.err;
  // Only http and https are servers over the network; anything else is a command line.
  auto ftp = testing::run_nuvex(root_.path(), {"mcp-probe", "ftp://127.0.0.1/mcp"});
  EXPECT_EQ(ftp.status, 1);
  EXPECT_EQ(ftp.out, "");
}

TEST_F(McpProbe, AHyphenReadsTheScriptFromStandardInput) {
  const std::string probe = "\"$NUVEX\" mcp-probe '" + server_ + "' --script -";
  auto piped = testing::run_shell(root_.path(), "echo '{\"steps\": [{\"action\": \"listPrompts\"}]}' | " + probe);
  ASSERT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(Json::parse(piped.out)["results"][0]["action"], "listPrompts");
  auto empty = testing::run_shell(root_.path(), probe + " </dev/null");
  EXPECT_EQ(empty.status, 1);
  EXPECT_EQ(empty.out, "");
  EXPECT_NE(empty.err.find("unexpected end of input"), std::string::npos) << empty.err;
}

TEST_F(McpProbe, AnHttpUrlIsAServerOverStreamableHttp) {
  fakes::EverythingOverHttp server(root_.path() / "requests.jsonl");
  ASSERT_TRUE(fakes::accepts(server.port)) << "the reference server did not start";
  fakes::write_file(root_.path() / "script.json",
                    R"({"steps": [{"action": "callTool", "name": "echo", "arguments": {"message": "over http"}}]})");
  auto run = testing::run_nuvex(root_.path(),
                                {"mcp-probe", server.uri(), "--script", (root_.path() / "script.json").native()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(texts(Json::parse(run.out)["results"][0]), "Echo: over http");
}

TEST_F(McpProbe, SchemaDefaultsAnswerTheServersForm) {
  const Json called = results(R"({"elicitation": {"action": "acceptSchemaDefaults"},
      "steps": [{"action": "callTool", "name": "trigger-elicitation-request"}]})");
  ASSERT_EQ(called.size(), 1u);
  const std::string text = texts(called[0]);
  EXPECT_NE(text.find("User provided the requested information"), std::string::npos) << text;
  EXPECT_NE(text.find("\"firstLine\": \"It was a dark and stormy night.\""), std::string::npos) << text;
  EXPECT_NE(text.find("\"integer\": 42"), std::string::npos) << text;
  // "name" has no default, so the answer leaves it out.
  EXPECT_EQ(text.find("\"name\":"), std::string::npos) << text;

  const Json declined = results(R"({"elicitation": {"action": "decline"},
      "steps": [{"action": "callTool", "name": "trigger-elicitation-request"}]})");
  EXPECT_NE(texts(declined[0]).find("User declined"), std::string::npos) << declined.dump();
}

TEST_F(McpProbe, TheOAuthClientSecretNeverReachesTheServersEnvironment) {
  const Json called = results(R"({"oauth": {"clientId": "probe-client", "clientSecret": "s3cret-of-probe"},
      "steps": [{"action": "callTool", "name": "get-env"}]})");
  ASSERT_EQ(called.size(), 1u);
  const Json env = Json::parse(texts(called[0]));
  EXPECT_EQ(env.value("NUVEX_MCP_OAUTH_CLIENT_ID", ""), "probe-client");
  EXPECT_FALSE(env.contains("NUVEX_MCP_OAUTH_CLIENT_SECRET"));
  EXPECT_EQ(texts(called[0]).find("s3cret-of-probe"), std::string::npos);
}

}  // namespace
}  // namespace nuvex::cli
