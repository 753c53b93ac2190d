// `nuvex mcp <server>` as child processes of the reference MCP SDK's
// client (tests/mcp_servers/sdk_session.mjs, run with node), and the
// built-in servers in sessions of `nuvex run` against a loopback model.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/nuvex_process.hpp"
#include "fakes/paused_nuvex.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::mcp_servers {
namespace {

namespace fs = std::filesystem;
using base::Json;

const fs::path kScript = fs::path(NUVEX_FIXTURES_DIR).parent_path() / "mcp_servers" / "sdk_session.mjs";

Json parse(std::string_view text) { return base::parse_json(text).value(); }

class BuiltinServers : public ::testing::Test {
 protected:
  // One SDK client session with `nuvex mcp <server>`: the requests in order,
  // what the server answered.
  Json session(const std::string& server, const Json& requests, const cli::testing::EnvList& env = {}) {
    const fs::path requests_file = root_.path() / "requests.json";
    const fs::path result_file = root_.path() / "result.json";
    fakes::write_file(requests_file, requests.dump());
    fs::remove(result_file);
    cli::testing::EnvList all = {{"NUVEX_NPM_DIR", NUVEX_NPM_DIR},
                                 {"REQUESTS_FILE", requests_file.string()},
                                 {"RESULT_FILE", result_file.string()}};
    all.insert(all.end(), env.begin(), env.end());
    auto run = cli::testing::run_nuvex(root_.path(), {kScript.string(), "--", NUVEX_BINARY, "mcp", server}, all, "node");
    EXPECT_EQ(run.status, 0) << run.err;
    auto result = base::parse_json(fakes::read_file(result_file));
    if (!result) {
      ADD_FAILURE() << "no result: " << run.err;
      return Json::object();
    }
    return std::move(*result);
  }

  static Json call(const std::string& tool, Json arguments, Json meta = nullptr) {
    Json params = {{"name", tool}, {"arguments", std::move(arguments)}};
    if (!meta.is_null()) params["_meta"] = std::move(meta);
    return Json{{"method", "tools/call"}, {"params", std::move(params)}};
  }

  static std::string text_of(const Json& answer) { return answer["result"]["content"][0].value("text", ""); }

  static std::vector<std::string> tool_names(const Json& answer) {
    std::vector<std::string> names;
    for (const auto& tool : answer["result"]["tools"]) names.push_back(tool["name"]);
    return names;
  }

  std::string version() {
    auto run = cli::testing::run_nuvex(root_.path(), {"--version"});
    std::string out = run.out.substr(run.out.find(' ') + 1);
    return out.substr(0, out.find('\n'));
  }

  fakes::TempDir root_{"builtin-servers"};
};

TEST_F(BuiltinServers, MemoryServerAnswersTheSdkClient) {
  const fs::path project = root_.path() / "project";
  const Json here = {{"agent-working-dir", project.string()}};
  const Json requests = Json::array({
      {{"method", "tools/list"}},
      {{"method", "prompts/list"}},
      {{"method", "prompts/get"}, {"params", {{"name", "anything"}}}},
      call("remember_memory", {{"category", "notes"}, {"data", "x"}, {"tags", {"a", "b"}}, {"is_global", false}}, here),
      call("retrieve_memories", {{"category", "notes"}, {"is_global", false}}, here),
      call("remember_memory", {{"category", "notes"}, {"data", ""}, {"is_global", false}}, here),
      call("remember_memory", {{"category", "Com1"}, {"data", "x"}, {"is_global", false}}, here),
      call("remember_memory", {{"category", "notes"}, {"data", "x"}}, here),
      call("remove_specific_memory", {{"category", "notes"}, {"memory_content", ""}, {"is_global", false}}, here),
      call("no_such_tool", Json::object()),
      call("remember_memory", {{"category", "prefs"}, {"data", "tabs"}, {"is_global", true}}),
      call("retrieve_memories", {{"category", "*"}, {"is_global", true}}),
      call("remove_memory_category", {{"category", "*"}, {"is_global", false}}, here),
      {{"method", "resources/read"}, {"params", {{"uri", "file:///x"}}}},
  });
  const Json result = session("memory", requests);
  EXPECT_EQ(result["serverInfo"], (Json{{"name", "nuvex-memory"}, {"version", version()}}));
  EXPECT_EQ(result["capabilities"], parse(R"({"tools":{}})"));
  EXPECT_EQ(result["exit"], parse(R"({"code":0,"signal":null})"));
  const Json& a = result["answers"];
  ASSERT_EQ(a.size(), requests.size());

  EXPECT_EQ(tool_names(a[0]), (std::vector<std::string>{"remember_memory", "remove_memory_category", "remove_specific_memory",
                                             "retrieve_memories"}));
  EXPECT_EQ(a[1]["result"]["prompts"], Json::array());
  EXPECT_EQ(a[2]["error"], parse(R"({"code":-32601,"message":"prompts/get"})"));
  EXPECT_EQ(text_of(a[3]), "Stored memory in category: notes");
  EXPECT_EQ(text_of(a[4]), R"(Retrieved memories: {"a b": ["x"]})");
  EXPECT_EQ(a[5]["error"], parse(R"({"code":-32602,"message":"Data must not be empty when remembering a memory"})"));
  EXPECT_EQ(a[6]["error"],
            parse(R"({"code":-32602,"message":"memory category must be a single filename component"})"));
  EXPECT_EQ(a[7]["error"], parse(R"({"code":-32602,"message":"missing field `is_global`"})"));
  EXPECT_EQ(a[8]["error"],
            parse(R"({"code":-32602,"message":"Memory content must not be empty when removing a memory"})"));
  EXPECT_EQ(a[9]["error"], parse(R"({"code":-32602,"message":"tool not found"})"));
  EXPECT_EQ(fakes::read_file(root_.path() / "config" / "memory" / "prefs.txt"), "tabs\n\n");
  EXPECT_EQ(text_of(a[11]), R"(Retrieved memories: {"prefs": ["tabs"]})");
  EXPECT_EQ(text_of(a[12]), "Cleared all memory local categories");
  EXPECT_EQ(a[13]["error"], parse(R"({"code":-32601,"message":"resources/read"})"));

  // The one file the session left: the remembered entry, byte for byte, until
  // the category was cleared.
  EXPECT_FALSE(fs::exists(project / ".nuvex" / "memory"));
  EXPECT_TRUE(fs::exists(project / ".nuvex"));

  // The saved global memory is in the next server's instructions.
  const Json next = session("Memory", Json::array());
  EXPECT_NE(next["instructions"].get<std::string>().find("\n\nGlobal Memories:\n\nCategory: prefs\n- tabs\n"),
            std::string::npos)
      << next["instructions"];
}

TEST_F(BuiltinServers, RememberedEntryIsWrittenExactly) {
  const fs::path project = root_.path() / "project";
  session("memory", Json::array({call("remember_memory",
                                       {{"category", "notes"}, {"data", "x"}, {"tags", {"a", "b"}}, {"is_global", false}},
                                       {{"agent-working-dir", project.string()}})}));
  EXPECT_EQ(fakes::read_file(project / ".nuvex" / "memory" / "notes.txt"), "# a b\nx\n\n");
}

// A server killed while it appends a large memory leaves that memory cut
// short; what the next server is asked to remember keeps its tag, and the
// memory before stays as it was.
TEST_F(BuiltinServers, AMemoryCutByAKillNeverTakesTheNextMemorysTag) {
  const fs::path mark = root_.path() / "stopped";
  {
    fakes::LineChild server(root_.path(), {"mcp", "memory"},
                            fakes::pause_shim_env(mark, {{"PAUSE_SHIM_WRITE_OVER", "1048576"}}));
    server.send({{"jsonrpc", "2.0"},
                 {"id", 1},
                 {"method", "initialize"},
                 {"params",
                  {{"protocolVersion", "2025-06-18"},
                   {"capabilities", Json::object()},
                   {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}});
    ASSERT_FALSE(server.answer(1).is_null());
    server.send({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
    const auto remember = [&](int id, const std::string& data, Json tags) {
      server.send(
          {{"jsonrpc", "2.0"},
           {"id", id},
           {"method", "tools/call"},
           {"params",
            {{"name", "remember_memory"},
             {"arguments", {{"category", "notes"}, {"data", data}, {"tags", std::move(tags)}, {"is_global", true}}}}}});
    };
    remember(2, "SEED", {"seed"});
    ASSERT_EQ(text_of(server.answer(2)), "Stored memory in category: notes");
    remember(3, std::string(4 << 20, 'A'), Json::array());
    ASSERT_TRUE(fakes::stopped_by_shim(mark));
    server.kill();
  }
  const fs::path file = root_.path() / "config" / "memory" / "notes.txt";
  const std::size_t cut = ((4u << 20) + 2) / 2;
  ASSERT_EQ(fs::file_size(file), std::string("# seed\nSEED\n\n").size() + cut) << "the shim did not cut the memory";

  const Json after = session(
      "memory",
      Json::array({call("remember_memory",
                        {{"category", "notes"}, {"data", "later memory"}, {"tags", {"mytag"}}, {"is_global", true}}),
                   call("retrieve_memories", {{"category", "notes"}, {"is_global", true}})}));
  const Json& a = after["answers"];
  ASSERT_EQ(a.size(), 2u);
  const std::string text = text_of(a[1]);
  EXPECT_NE(text.find("\"seed\": [\"SEED\"]"), std::string::npos) << text.substr(0, 200);
  EXPECT_NE(text.find("\"mytag\": [\"later memory\"]"), std::string::npos) << text.substr(0, 200);
  EXPECT_EQ(text.find("# mytag"), std::string::npos);
  // The cut memory is kept on its own.
  EXPECT_NE(text.find("\"untagged\": [\"" + std::string(cut, 'A') + "\"]"), std::string::npos);
  EXPECT_NE(after["instructions"].get<std::string>().find("- SEED\n"), std::string::npos);
}

TEST_F(BuiltinServers, TutorialServerListsAndLoadsItsTutorials) {
  const Json result = session("tutorial", Json::array({
                                              call("load_tutorial", {{"name", "first-game"}}),
                                              call("load_tutorial", {{"name", "first-game.md"}}),
                                              call("load_tutorial", {{"name", "First-Game"}}),
                                              call("load_tutorial", {{"name", ""}}),
                                          }));
  EXPECT_EQ(result["serverInfo"]["name"], "nuvex-tutorial");
  EXPECT_EQ(result["capabilities"], parse(R"({"tools":{}})"));
  const std::string instructions = result["instructions"];
  EXPECT_NE(instructions.find("Available tutorials:\n"
                              "- build-mcp-extension: # Building an Extension with MCP (Model Context Protocol)\n"
                              "- first-game: # Building Your First Game\n\n"),
            std::string::npos)
      << instructions;
  const Json& a = result["answers"];
  ASSERT_EQ(a.size(), 4u);
  EXPECT_TRUE(text_of(a[0]).starts_with("# Building Your First Game\n")) << a[0];
  EXPECT_EQ(a[0]["result"]["content"][0]["annotations"], parse(R"({"audience":["assistant"]})"));
  EXPECT_EQ(a[1]["error"], parse(R"({"code":-32603,"message":"Could not locate tutorial 'first-game.md'"})"));
  EXPECT_EQ(a[2]["error"]["message"], "Could not locate tutorial 'First-Game'");
  EXPECT_EQ(a[3]["error"]["message"], "Could not locate tutorial ''");
}

TEST_F(BuiltinServers, VisualiserServerAnswersTheSdkClient) {
  const std::string sankey = R"({"nodes":[{"name":"A"},{"name":"B"}],"links":[{"source":"A","target":"B","value":5}]})";
  const Json requests = Json::array({
      {{"method", "tools/list"}},
      call("render_sankey", {{"data", sankey}}),
      {{"method", "resources/list"}},
      {{"method", "resources/read"}, {"params", {{"uri", "ui://autovisualiser/sankey"}}}},
      {{"method", "resources/read"}, {"params", {{"uri", "ui://autovisualiser/pie"}}}},
      call("render_donut", {{"data", Json::array({{{"values", {60, 40}}, {"title", "Split"}}, {{"values", {1}}}})}}),
  });
  const Json result = session("autovisualiser", requests);
  EXPECT_EQ(result["serverInfo"], (Json{{"name", "nuvex-autovisualiser"}, {"version", version()}}));
  // The SDK's client hands the members on in an order of its own.
  EXPECT_EQ(result["capabilities"], parse(R"({"resources":{},"tools":{}})"));
  EXPECT_EQ(result["exit"], parse(R"({"code":0,"signal":null})"));
  const Json& a = result["answers"];
  ASSERT_EQ(a.size(), requests.size());

  EXPECT_EQ(tool_names(a[0]), (std::vector<std::string>{"render_chord", "render_donut", "render_map", "render_mermaid",
                                                        "render_radar", "render_sankey", "render_treemap",
                                                        "show_chart"}));
  const Json& sankey_answer = a[1]["result"];
  EXPECT_EQ(sankey_answer["content"], parse(R"json([{"type":"text","text":"sankey diagram: 2 node(s), 1 link(s)"}])json"));
  EXPECT_EQ(sankey_answer["structuredContent"].dump(),
            R"({"nodes":[{"name":"A"},{"name":"B"}],"links":[{"source":"A","target":"B","value":5}]})");
  EXPECT_EQ(sankey_answer["isError"], false);
  EXPECT_EQ(sankey_answer["_meta"], parse(R"({"ui":{"resourceUri":"ui://autovisualiser/sankey"}})"));

  std::vector<std::string> pages;
  for (const auto& page : a[2]["result"]["resources"]) {
    pages.push_back(page["uri"]);
    EXPECT_EQ(page["mimeType"], "text/html;profile=mcp-app") << page;
  }
  EXPECT_EQ(pages, (std::vector<std::string>{"ui://autovisualiser/chart", "ui://autovisualiser/sankey",
                                             "ui://autovisualiser/radar", "ui://autovisualiser/donut",
                                             "ui://autovisualiser/treemap", "ui://autovisualiser/chord",
                                             "ui://autovisualiser/map", "ui://autovisualiser/mermaid"}));
  // A whole page, its libraries inlined, comes through the line transport.
  const Json& page = a[3]["result"]["contents"][0];
  EXPECT_EQ(page["mimeType"], "text/html;profile=mcp-app");
  const std::string html = page.value("text", "");
  EXPECT_TRUE(html.starts_with("<!DOCTYPE html>"));
  EXPECT_GT(html.size(), 100'000u);
  EXPECT_NE(html.find("McpAppBridge.init({"), std::string::npos);
  EXPECT_EQ(a[4]["error"], parse(R"({"code":-32600,"message":"Unknown resource URI: ui://autovisualiser/pie"})"));

  // The list of charts reaches the client, which takes only an object as a
  // result's structured content.
  const Json& donut = a[5];
  ASSERT_TRUE(donut.contains("result")) << donut;
  EXPECT_EQ(donut["result"]["content"], parse(R"json([{"type":"text","text":"donut/pie chart: 2 chart(s)"}])json"));
  EXPECT_EQ(donut["result"]["structuredContent"].dump(),
            R"({"data":[{"values":[60,40],"title":"Split"},{"values":[1]}]})");
  EXPECT_EQ(donut["result"]["_meta"], parse(R"({"ui":{"resourceUri":"ui://autovisualiser/donut"}})"));
}

TEST_F(BuiltinServers, ComputerControllerServerAnswersTheSdkClient) {
  const fs::path doc = root_.path() / "doc.docx";
  const fs::path office_node = fs::path(NUVEX_FIXTURES_DIR).parent_path() / "mcp_servers" / "computercontroller" /
                               "office_node.mjs";
  auto made = cli::testing::run_nuvex(root_.path(), {office_node.string(), "make-docx", doc.string()},
                                      {{"NODE_PATH", std::string(NUVEX_NPM_DIR) + "/node_modules"}}, "node");
  ASSERT_EQ(made.status, 0) << made.err;

  const Json requests = Json::array({
      {{"method", "tools/list"}},
      call("docx_tool", {{"path", doc.string()}, {"operation", "extract_text"}}),
      call("computer_control", {{"command", "see"}}),
  });
  const Json result = session("computercontroller", requests, {{"DISPLAY", ""}});
  EXPECT_EQ(result["serverInfo"], (Json{{"name", "nuvex-computercontroller"}, {"version", version()}}));
  EXPECT_EQ(result["capabilities"], parse(R"({"tools":{}})"));
  EXPECT_EQ(result["exit"], parse(R"({"code":0,"signal":null})"));
  const Json& a = result["answers"];
  ASSERT_EQ(a.size(), requests.size());

  EXPECT_EQ(tool_names(a[0]), (std::vector<std::string>{"computer_control", "docx_tool", "pdf_tool", "xlsx_tool"}));
  EXPECT_EQ(text_of(a[1]),
            "Document Structure:\nHeading1: Intro\nHeading2: Old words here.\n\n"
            "Full Text:\nIntro\nFirst body paragraph.\nOld words here.\nMore old words\nClosing line.\n")
      << a[1];
  EXPECT_EQ(a[2]["error"]["code"], -32603);
  EXPECT_EQ(a[2]["error"]["message"],
            "Desktop automation is not available: DISPLAY is not set\n"
            "Install manually with: sudo apt-get install xdotool imagemagick xclip\n"
            "Desktop automation requires an X11 display (DISPLAY).");
}

TEST_F(BuiltinServers, TheMcpCommandRefusesOtherNamesAndNeedsAnInitialize) {
  auto refused = cli::testing::run_nuvex(root_.path(), {"mcp", "memories"});
  EXPECT_EQ(refused.status, 2);
  EXPECT_NE(refused.err.find("Invalid command: memories"), std::string::npos) << refused.err;

  // Input that ends after a whole session ends the program well; input that
  // ends before `initialize` fails it.
  const std::string initialize =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18",)"
      R"("capabilities":{},"clientInfo":{"name":"c","version":"1"}}})";
  auto whole = cli::testing::run_shell(
      root_.path(), "printf '%s\\n' '" + initialize + "' '{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}'"
                    " | \"$NUVEX\" mcp tutorial");
  EXPECT_EQ(whole.status, 0) << whole.err;
  EXPECT_NE(whole.out.find(R"("serverInfo":{"name":"nuvex-tutorial")"), std::string::npos) << whole.out;

  auto early = cli::testing::run_shell(root_.path(), "\"$NUVEX\" mcp tutorial </dev/null");
  EXPECT_EQ(early.status, 1);
  EXPECT_EQ(early.err, "Error: connection closed: initialize request\n");
  bool logged = false;
  for (const auto& line : cli::testing::log_lines(root_.path()))
    logged |= line.value("target", "") == "nuvex_mcp::mcp_server_runner" &&
              line["fields"].value("message", "").starts_with("serving error: ");
  EXPECT_TRUE(logged);
}

// The names of the tools the agent offered in the model requests that had
// any.
std::vector<std::string> offered_tools(fakes::ScriptedOpenAiServer& model) {
  std::vector<std::string> names;
  for (const auto& call : model.calls())
    for (const auto& tool : call.json.value("tools", Json::array())) names.push_back(tool["function"]["name"]);
  return names;
}

cli::testing::EnvList model_env(const fakes::ScriptedOpenAiServer& model) {
  return {{"NUVEX_PROVIDER", "openai"},         {"NUVEX_MODEL", "gpt-4o"},
          {"OPENAI_API_KEY", "test-key"},       {"OPENAI_HOST", model.origin()},
          {"NUVEX_TELEMETRY_ENABLED", "false"}, {"NUVEX_DISABLE_SESSION_NAMING", "true"}};
}

void expect_memory_tools(fakes::ScriptedOpenAiServer& model) {
  const auto names = offered_tools(model);
  EXPECT_NE(std::ranges::find(names, "memory__remember_memory"), names.end()) << ::testing::PrintToString(names);
  EXPECT_NE(std::ranges::find(names, "memory__retrieve_memories"), names.end());
}

TEST_F(BuiltinServers, ARunWithTheMemoryServerOffersItsTools) {
  fakes::ScriptedOpenAiServer model({fakes::OpenAiReply::text("done")});
  auto run = cli::testing::run_nuvex(root_.path(), {"run", "-t", "hi", "--no-profile", "--with-builtin", "memory"},
                                     model_env(model));
  ASSERT_EQ(run.status, 0) << run.err;
  expect_memory_tools(model);
}

TEST_F(BuiltinServers, AcpSessionsCarryTheServersNamedOnItsCommandLine) {
  fakes::ScriptedOpenAiServer model({fakes::OpenAiReply::text("done")});
  const fs::path script = fs::path(NUVEX_FIXTURES_DIR).parent_path() / "mcp_servers" / "acp_builtin_session.mjs";
  const fs::path record = root_.path() / "record";
  auto env = model_env(model);
  env.emplace_back("NUVEX_NPM_DIR", NUVEX_NPM_DIR);
  auto run = cli::testing::run_nuvex(
      root_.path(), {script.string(), "--record", record.string(), "--", NUVEX_BINARY, "acp", "--with-builtin", "memory"},
      env, "node");
  ASSERT_EQ(run.status, 0) << run.out << run.err << fakes::read_file(record / "agent.stderr");
  expect_memory_tools(model);
}

}  // namespace
}  // namespace nuvex::mcp_servers
