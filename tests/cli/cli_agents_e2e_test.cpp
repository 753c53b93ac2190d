// The built `nuvex` with a local agent program as its model: the fake
// program of tests/fakes linked as claude on NUVEX_SEARCH_PATHS, a settings
// root of the test's own with a real sessions.db, and `nuvex run` or `nuvex
// acp` (driven by the protocol library's client) as whole processes.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "base/regex.hpp"
#include "fakes/cli_agent_scenario.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli {
namespace {

// Whether `pattern` matches the whole of `text`.
bool whole_match(std::string_view text, std::string_view pattern) {
  return base::Regex::compile("^(?:" + std::string(pattern) + ")$").value().is_match(text);
}

namespace fs = std::filesystem;
namespace step = fakes::cli_step;
namespace line = fakes::claude_line;
using fakes::CliJson;
using testing::EnvList;

CliJson steps(std::initializer_list<CliJson> list) {
  CliJson out = CliJson::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

std::string answer_text(const base::Json& doc) {
  std::string text;
  if (!doc.contains("messages") || doc["messages"].empty()) return text;
  for (const auto& block : doc["messages"].back()["content"])
    if (block.value("type", "") == "text") text += block.value("text", "");
  return text;
}

// The settings of a run through the fake claude of `agents`.
EnvList claude_env(const fakes::FakeCliAgents& agents, const char* mode) {
  EnvList env = {{"NUVEX_PROVIDER", "claude-code"},
                 {"NUVEX_MODEL", "default"},
                 {"NUVEX_MODE", mode},
                 {"NUVEX_TELEMETRY_ENABLED", "false"},
                 {"OPENAI_API_KEY", "sk-should-not-reach-the-program"},
                 {"CLAUDECODE", "1"}};
  for (auto& setting : agents.env()) env.push_back(std::move(setting));
  return env;
}

const CliJson kPong = steps({step::json(line::text_delta("po")), step::json(line::text_delta("ng")),
                             step::json(line::result({{"input_tokens", 10}, {"output_tokens", 5}}))});

TEST(CliAgentsEndToEnd, AHeadlessRunThroughClaudeCode) {
  fakes::TempDir root("nuvex-cli-agents-e2e");
  fakes::FakeCliAgents agents;
  agents.set_scenario(fakes::FakeCliAgents::claude({kPong}));
  const auto run =
      testing::run_nuvex(root.path(), {"run", "-t", "hi", "--no-profile", "--output-format", "json"}, claude_env(agents, "auto"));
  ASSERT_EQ(run.status, 0) << run.err;
  const auto doc = base::Json::parse(run.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << run.out;
  EXPECT_EQ(answer_text(doc), "pong") << run.out;

  const auto record = agents.wait_run(0, [](const CliJson& r) { return !r["stdin_lines"].empty(); });
  const auto argv = record["argv"].get<std::vector<std::string>>();
  ASSERT_EQ(argv.size(), 11u) << record["argv"].dump();
  const std::string prompt_file = argv[7];
  EXPECT_EQ(argv, (std::vector<std::string>{"--input-format", "stream-json", "--output-format", "stream-json",
                                            "--verbose", "--include-partial-messages", "--system-prompt-file",
                                            prompt_file, "--model", "default", "--dangerously-skip-permissions"}));
  EXPECT_TRUE(whole_match(prompt_file, ".*/state/claude-code/system-prompt-[0-9]{8}_[A-Za-z0-9]{6}\\.txt"))
      << prompt_file;
  EXPECT_TRUE(prompt_file.starts_with(root.path().string())) << prompt_file;
  ASSERT_TRUE(record["files"].contains(prompt_file));
  EXPECT_EQ(record["files"][prompt_file]["mode"], 0600);
  const std::string prompt = record["files"][prompt_file]["content"];
  EXPECT_FALSE(prompt.empty());
  EXPECT_EQ(prompt.find("# Extensions"), std::string::npos);
  EXPECT_FALSE(fs::exists(prompt_file)) << "the prompt file outlived the run";

  const std::string first = record["stdin_lines"][0];
  EXPECT_TRUE(whole_match(first, R"(\{"type":"user","session_id":"[^"]+","message":\{"role":"user",)"
                                    R"("content":\[\{"type":"text","text":"Human: hi"\}\]\}\})"))
      << first;
  EXPECT_FALSE(record["env"].contains("CLAUDECODE"));
  EXPECT_FALSE(record["env"].contains("OPENAI_API_KEY"));
}

TEST(CliAgentsEndToEnd, AStdioExtensionReachesTheProgramAsItsOnlyMcpServer) {
  fakes::TempDir root("nuvex-cli-agents-e2e");
  fakes::FakeCliAgents agents;
  agents.set_scenario(fakes::FakeCliAgents::claude({kPong}));
  const auto run = testing::run_nuvex(
      root.path(), {"run", "-t", "hi", "--no-profile", "--with-extension", "mcp-notes --db notes.db"},
      claude_env(agents, "auto"));
  ASSERT_EQ(run.status, 0) << run.err;
  const auto record = agents.wait_run(0, [](const CliJson& r) { return !r["stdin_lines"].empty(); });
  const auto argv = record["argv"].get<std::vector<std::string>>();
  ASSERT_GE(argv.size(), 8u);
  EXPECT_EQ(argv[5], "--mcp-config");
  EXPECT_EQ(argv[7], "--strict-mcp-config");
  ASSERT_TRUE(record["files"].contains(argv[6])) << record["argv"].dump();
  EXPECT_EQ(record["files"][argv[6]]["mode"], 0600);
  const auto document = base::Json::parse(record["files"][argv[6]]["content"].get<std::string>());
  ASSERT_EQ(document["mcpServers"].size(), 1u) << document.dump();
  const auto& server = document["mcpServers"].begin().value();
  EXPECT_EQ(server.dump(), R"({"type":"stdio","command":"mcp-notes","args":["--db","notes.db"]})") << document.dump();
}

TEST(CliAgentsEndToEnd, AHeadlessRunInApprovalModeEndsAtTheQuestionWithoutAllowing) {
  fakes::TempDir root("nuvex-cli-agents-e2e");
  fakes::FakeCliAgents agents;
  agents.set_scenario(fakes::FakeCliAgents::claude(
      {steps({step::json(line::can_use_tool("q1", "Bash", {{"command", "rm -rf build"}}, "tu_1")), step::read_line(),
              step::json(line::text_delta("ran it")), step::json(line::result())})}));
  const auto run = testing::run_nuvex(root.path(), {"run", "-t", "clean up", "--no-profile"}, claude_env(agents, "approve"));
  EXPECT_NE(run.status, 0) << run.out;
  EXPECT_EQ(run.out.find("ran it"), std::string::npos) << run.out;
  const auto record = agents.wait_run(0, [](const CliJson& r) { return r["finished"] == true; });
  ASSERT_FALSE(record.is_null()) << "the program was not started";
  const auto lines = record["stdin_lines"].get<std::vector<std::string>>();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with(R"({"type":"control_request","request_id":"req_0")")) << lines[0];
  for (const auto& l : lines) EXPECT_EQ(l.find(R"("behavior":"allow")"), std::string::npos) << l;
}

TEST(CliAgentsEndToEnd, SessionsAreNamedFromTheirFirstWordsWithoutAskingTheProgram) {
  fakes::TempDir root("nuvex-cli-agents-e2e");
  fakes::FakeCliAgents agents;
  agents.set_scenario(fakes::FakeCliAgents::claude({kPong}));
  auto env = claude_env(agents, "auto");
  const auto run = testing::run_nuvex(
      root.path(), {"run", "-t", "please tidy the build folder now", "--no-profile"}, env);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto listed = testing::run_nuvex(root.path(), {"session", "list", "--format", "json"}, env);
  ASSERT_EQ(listed.status, 0) << listed.err;
  const auto sessions = base::Json::parse(listed.out, nullptr, false);
  ASSERT_TRUE(sessions.is_array() && !sessions.empty()) << listed.out;
  EXPECT_EQ(sessions[0]["name"], "please tidy the build") << listed.out;
  // One program, one user line: the title did not cost a turn.
  EXPECT_EQ(agents.runs().size(), 1u);
  EXPECT_EQ(agents.runs()[0]["stdin_lines"].size(), 1u);
}

// tests/acp/prompt_e2e.mjs: one prompt, the editor answering the permission
// request with the option it is given.
const fs::path kPromptScript = fs::path(NUVEX_FIXTURES_DIR).parent_path() / "acp" / "prompt_e2e.mjs";

struct AcpTurn {
  base::Json result;
  std::vector<std::string> stdin_lines;
};

AcpTurn acp_turn(const std::string& choice) {
  fakes::TempDir root("nuvex-cli-agents-acp");
  fakes::FakeCliAgents agents;
  agents.set_scenario(fakes::FakeCliAgents::claude(
      {steps({step::json(line::can_use_tool("q1", "Bash", {{"command", "ls"}}, "tu_1")), step::read_line(),
              step::json(line::text_delta("done")), step::json(line::result())})}));
  const fs::path result = root.path() / "result.json";
  auto env = claude_env(agents, "approve");
  env.insert(env.end(), {{"NUVEX_NPM_DIR", NUVEX_NPM_DIR},
                         {"RESULT_FILE", result.string()},
                         {"PERMISSION_CHOICE", choice},
                         {"NUVEX_DISABLE_SESSION_NAMING", "true"}});
  auto run = testing::run_nuvex(
      root.path(), {kPromptScript.string(), "--record", (root.path() / "record").string(), "--", NUVEX_BINARY, "acp"},
      env, "node");
  EXPECT_EQ(run.status, 0) << run.err << "\nagent's standard error:\n"
                           << fakes::read_file(root.path() / "record" / "agent.stderr");
  AcpTurn turn;
  turn.result = base::Json::parse(fakes::read_file(result), nullptr, false);
  const auto record = agents.wait_run(0, [](const CliJson& r) { return r["stdin_lines"].size() >= 3; });
  if (!record.is_null()) turn.stdin_lines = record["stdin_lines"].get<std::vector<std::string>>();
  return turn;
}

TEST(CliAgentsEndToEnd, AnAcpEditorAnswersTheProgramsQuestion) {
  struct Case {
    const char* choice;
    const char* answer;
    const char* text;
  };
  const Case cases[] = {
      {"allow_once",
       R"({"type":"control_response","response":{"subtype":"success","request_id":"q1","response":)"
       R"({"behavior":"allow","updatedInput":{"command":"ls"},"toolUseID":"tu_1"}}})",
       "done"},
      {"reject_once",
       R"({"type":"control_response","response":{"subtype":"success","request_id":"q1","response":)"
       R"({"behavior":"deny","message":"User denied the tool call"}}})",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    const auto turn = acp_turn(c.choice);
    ASSERT_GE(turn.stdin_lines.size(), 3u);
    EXPECT_EQ(turn.stdin_lines[0],
              R"({"type":"control_request","request_id":"req_0","request":{"subtype":"initialize"}})");
    EXPECT_EQ(turn.stdin_lines[2], c.answer);
    ASSERT_TRUE(turn.result.is_object());
    bool asked = false;
    for (const auto& event : turn.result["events"]) {
      if (!event.contains("permission")) continue;
      asked = true;
      EXPECT_EQ(event["permission"]["toolCall"]["toolCallId"], "q1") << event.dump();
    }
    EXPECT_TRUE(asked) << turn.result.dump();
  }
}

TEST(CliAgentsEndToEnd, AfterAnAcpCancelTheNextTurnReadsPastTheAbandonedAnswer) {
  fakes::TempDir root("nuvex-cli-agents-acp");
  fakes::FakeCliAgents agents;
  agents.set_scenario(fakes::FakeCliAgents::claude(
      {steps({step::json(line::text_delta("one begins")), step::sleep_ms(1500), step::json(line::text_delta(" and ends")),
              step::json(line::result())}),
       steps({step::json(line::text_delta("two")), step::json(line::result())})}));
  const fs::path result_file = root.path() / "result.json";
  auto env = claude_env(agents, "auto");
  env.insert(env.end(),
             {{"NUVEX_NPM_DIR", NUVEX_NPM_DIR}, {"RESULT_FILE", result_file.string()}, {"NUVEX_DISABLE_SESSION_NAMING", "true"}});
  const fs::path script = fs::path(NUVEX_FIXTURES_DIR).parent_path() / "cli" / "cli_agent_cancel.mjs";
  auto run = testing::run_nuvex(
      root.path(), {script.string(), "--record", (root.path() / "record").string(), "--", NUVEX_BINARY, "acp"}, env,
      "node");
  ASSERT_EQ(run.status, 0) << run.err << "\nagent's standard error:\n"
                           << fakes::read_file(root.path() / "record" / "agent.stderr");
  const auto result = base::Json::parse(fakes::read_file(result_file), nullptr, false);
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["first"], "cancelled");
  EXPECT_EQ(result["second"], "end_turn");
  EXPECT_EQ(result["secondText"], "two") << result.dump();
  // One program for both turns, which the second turn did not restart.
  ASSERT_EQ(agents.runs().size(), 1u);
  const auto lines = agents.runs()[0]["stdin_lines"];
  ASSERT_EQ(lines.size(), 2u) << lines.dump();
  // The new prompt is the user line's last text. Whether the abandoned
  // prompt comes again before it depends on whether the cancel landed before
  // any of the abandoned answer was kept: without it the two prompts are
  // consecutive user messages, which a request carries as one.
  const auto second_line = base::Json::parse(lines[1].get<std::string>(), nullptr, false);
  ASSERT_TRUE(second_line.is_object()) << lines.dump();
  const std::string text = second_line["message"]["content"].back().value("text", "");
  EXPECT_TRUE(text == "Human: two" || text == "Human: one\ntwo") << lines.dump();
}

TEST(CliAgentsEndToEnd, AResumedSessionTellsTheNewProgramTheConversationSoFar) {
  fakes::TempDir root("nuvex-cli-agents-e2e");
  fakes::FakeCliAgents agents;
  agents.set_scenario(fakes::FakeCliAgents::claude(
      {steps({step::json(line::text_delta("Hello Ada")), step::json(line::result())})}));
  const auto env = claude_env(agents, "auto");
  auto first = testing::run_nuvex(root.path(), {"run", "-n", "ada", "-t", "my name is Ada", "--no-profile"}, env);
  ASSERT_EQ(first.status, 0) << first.err;
  auto second = testing::run_nuvex(
      root.path(), {"run", "-n", "ada", "--resume", "-t", "what is my name?", "--no-profile"}, env);
  ASSERT_EQ(second.status, 0) << second.err;
  ASSERT_EQ(agents.runs().size(), 2u);
  const std::string line = agents.wait_run(1, [](const CliJson& r) { return !r["stdin_lines"].empty(); })["stdin_lines"][0];
  EXPECT_NE(line.find(R"("text":"Conversation so far:\nHuman: my name is Ada\nAssistant: Hello Ada\n\nHuman: what is my name?")"),
            std::string::npos)
      << line;
  // The first program heard only its own message.
  EXPECT_EQ(agents.runs()[0]["stdin_lines"][0].get<std::string>().find("Conversation so far"), std::string::npos);
}

}  // namespace
}  // namespace nuvex::cli
