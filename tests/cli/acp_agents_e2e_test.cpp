// The built `nuvex` with an external ACP agent as its model: the scripted
// agent of tests/fakes under the five programs' names on NUVEX_SEARCH_PATHS,
// a settings root of the test's own, and `nuvex run` or `nuvex acp` (driven
// by the protocol library's client) as whole processes.

#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "fakes/fake_acp_agent.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/process_probe.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli {
namespace {

namespace fs = std::filesystem;
using fakes::AcpJson;
using testing::EnvList;

AcpJson update(AcpJson u) { return {{"update", std::move(u)}}; }
AcpJson text_chunk(std::string_view text) {
  return update({{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}});
}
AcpJson modes() {
  AcpJson available = AcpJson::array();
  for (const char* id : {"default", "acceptEdits", "plan", "bypassPermissions"})
    available.push_back({{"id", id}, {"name", id}});
  return {{"currentModeId", "default"}, {"availableModes", std::move(available)}};
}
AcpJson ask(std::string_view id) {
  return {{"permission",
           {{"toolCall", {{"toolCallId", id}, {"title", "Write a.txt"}, {"rawInput", {{"path", "a.txt"}}}}},
            {"options",
             {{{"optionId", "once"}, {"name", "Allow"}, {"kind", "allow_once"}},
              {{"optionId", "always"}, {"name", "Always"}, {"kind", "allow_always"}},
              {{"optionId", "reject"}, {"name", "Reject"}, {"kind", "reject_once"}}}}}}};
}

// The settings of a run through the fake agents of `agents`.
EnvList claude_acp_env(const fakes::FakeAcpAgents& agents, const char* mode) {
  EnvList env = {{"NUVEX_PROVIDER", "claude-acp"},         {"NUVEX_MODEL", "current"},
                 {"NUVEX_MODE", mode},                     {"NUVEX_TELEMETRY_ENABLED", "false"},
                 {"OPENAI_API_KEY", "sk-x"},               {"CLAUDECODE", "1"},
                 {"NUVEX_DISABLE_SESSION_NAMING", "true"}, {"NUVEX_NPM_DIR", NUVEX_NPM_DIR}};
  for (auto& setting : agents.env()) env.push_back(std::move(setting));
  return env;
}

std::string answer_text(const base::Json& doc) {
  std::string text;
  if (!doc.contains("messages") || doc["messages"].empty()) return text;
  for (const auto& block : doc["messages"].back()["content"])
    if (block.value("type", "") == "text") text += block.value("text", "");
  return text;
}

TEST(AcpAgentsEndToEnd, AHeadlessRunThroughClaudeAcp) {
  fakes::TempDir root("nuvex-acp-agents-e2e");
  fakes::FakeAcpAgents agents;
  agents.set_scenario(
      {{"session", {{"modes", modes()}}},
       {"stderr", {"agent says hello"}},
       {"prompts",
        {{{"steps",
           {update({{"sessionUpdate", "tool_call"},
                    {"toolCallId", "t1"},
                    {"title", "Read a.txt"},
                    {"kind", "read"},
                    {"status", "completed"},
                    {"content", {{{"type", "content"}, {"content", {{"type", "text"}, {"text", "file text"}}}}}}}),
            text_chunk("po"), text_chunk("ng")}},
          {"answer",
           {{"stopReason", "end_turn"}, {"usage", {{"inputTokens", 10}, {"outputTokens", 20}, {"totalTokens", 30}}}}}}}}});
  const auto run =
      testing::run_nuvex(root.path(), {"run", "-t", "hi", "--output-format", "json"}, claude_acp_env(agents, "auto"));
  ASSERT_EQ(run.status, 0) << run.err;
  const auto doc = base::Json::parse(run.out, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << run.out;
  EXPECT_EQ(answer_text(doc), "pong") << run.out;
  const std::string out = base::to_compact(doc);
  EXPECT_NE(out.find(R"("_meta":{"nuvex.external_dispatch":true,"nuvex.acp.kind":"read"})"), std::string::npos) << out;
  EXPECT_NE(out.find("file text"), std::string::npos) << out;
  for (const char* tokens : {R"("input_tokens":10)", R"("output_tokens":20)", R"("total_tokens":30)"})
    EXPECT_NE(out.find(tokens), std::string::npos) << tokens << " in " << out;

  const auto records = agents.records();
  ASSERT_FALSE(records.empty());
  EXPECT_FALSE(records[0]["env"].contains("CLAUDECODE"));
  EXPECT_FALSE(records[0]["env"].contains("OPENAI_API_KEY"));
  // This program offers the agent nothing of its own: no file system, no
  // terminal.
  const auto inits = agents.calls("initialize");
  ASSERT_EQ(inits.size(), 1u);
  EXPECT_EQ(inits[0]["protocolVersion"], 1);
  EXPECT_EQ(inits[0]["clientCapabilities"].dump().find("true"), std::string::npos) << inits[0].dump();
  const auto news = agents.calls("session/new");
  ASSERT_EQ(news.size(), 1u);
  EXPECT_EQ(fs::path(news[0]["cwd"].get<std::string>()), fs::current_path());
  ASSERT_EQ(agents.calls("session/set_mode").size(), 1u);
  EXPECT_EQ(agents.calls("session/set_mode")[0]["modeId"], "bypassPermissions");
  ASSERT_EQ(agents.calls("session/prompt").size(), 1u);
  EXPECT_EQ(nlohmann::json(agents.calls("session/prompt")[0]["prompt"]),
            nlohmann::json::parse(R"([{"type":"text","text":"hi"}])"));

  bool logged = false;
  for (const auto& line : testing::log_lines(root.path()))
    logged = logged || (line.value("target", "") == "nuvex::acp::child::stderr" &&
                        line["fields"].value("message", "") == "agent says hello");
  EXPECT_TRUE(logged);
  // Killed as the run ended, it may stay a zombie a moment until init reaps it.
  const pid_t agent = records[0]["pid"].get<pid_t>();
  EXPECT_TRUE(fakes::eventually([&] { return fakes::process_ended(agent); })) << "the agent outlived the run";
}

TEST(AcpAgentsEndToEnd, AHeadlessApproveRunRefusesTheQuestion) {
  fakes::TempDir root("nuvex-acp-agents-e2e");
  fakes::FakeAcpAgents agents;
  agents.set_scenario({{"session", {{"modes", modes()}}}, {"prompts", {{{"steps", {ask("w"), text_chunk("wrote it")}}}}}});
  const auto run = testing::run_nuvex(root.path(), {"run", "-t", "write"}, claude_acp_env(agents, "approve"));
  EXPECT_NE(run.status, 0) << run.out;
  auto records = agents.wait_for([](const auto& all) {
    return std::ranges::any_of(all, [](const auto& r) { return r["kind"] == "permission_outcome"; });
  });
  auto outcome = std::ranges::find_if(records, [](const auto& r) { return r["kind"] == "permission_outcome"; });
  ASSERT_NE(outcome, records.end());
  EXPECT_EQ((*outcome)["outcome"]["outcome"]["outcome"], "cancelled");
}

// An agent that loosens its own mode gains nothing by it: the question is
// still refused in a headless approve run, and the report is logged.
TEST(AcpAgentsEndToEnd, ALooserModeReportIsKeptOutAndLogged) {
  fakes::TempDir root("nuvex-acp-agents-e2e");
  fakes::FakeAcpAgents agents;
  agents.set_scenario(
      {{"session", {{"modes", modes()}}},
       {"prompts",
        {{{"steps", {update({{"sessionUpdate", "current_mode_update"}, {"currentModeId", "bypassPermissions"}}), ask("w")}}}}}});
  const auto run = testing::run_nuvex(root.path(), {"run", "-t", "write"}, claude_acp_env(agents, "approve"));
  EXPECT_NE(run.status, 0) << run.out;
  auto records = agents.wait_for([](const auto& all) {
    return std::ranges::any_of(all, [](const auto& r) { return r["kind"] == "permission_outcome"; });
  });
  auto outcome = std::ranges::find_if(records, [](const auto& r) { return r["kind"] == "permission_outcome"; });
  ASSERT_NE(outcome, records.end());
  EXPECT_EQ((*outcome)["outcome"]["outcome"]["outcome"], "cancelled");
  bool warned = false;
  for (const auto& line : testing::log_lines(root.path()))
    warned = warned || line["fields"].value("message", "") ==
                           "ACP agent reported mode 'bypassPermissions', looser than the session's approve; keeping approve";
  EXPECT_TRUE(warned);
}

TEST(AcpAgentsEndToEnd, AResumedSessionHandsOverOrLoads) {
  for (const bool can_load : {false, true}) {
    SCOPED_TRACE(can_load ? "with session/load" : "without session/load");
    fakes::TempDir root("nuvex-acp-agents-e2e");
    fakes::FakeAcpAgents agents;
    AcpJson scenario = {{"prompts", {{{"steps", {text_chunk("noted")}}}}}};
    if (can_load) scenario["initialize"] = {{"agentCapabilities", {{"loadSession", true}}}};
    agents.set_scenario(scenario);
    const auto env = claude_acp_env(agents, "auto");
    ASSERT_EQ(testing::run_nuvex(root.path(), {"run", "-n", "s", "-t", "first question"}, env).status, 0);
    const auto second = testing::run_nuvex(root.path(), {"run", "-r", "-n", "s", "-t", "second"}, env);
    ASSERT_EQ(second.status, 0) << second.err;
    const auto prompts = agents.calls("session/prompt");
    ASSERT_EQ(prompts.size(), 2u);
    const auto& items = prompts[1]["prompt"];
    if (can_load) {
      const auto loads = agents.calls("session/load");
      ASSERT_EQ(loads.size(), 1u);
      EXPECT_EQ(loads[0]["sessionId"], "s-1");
      EXPECT_EQ(items.size(), 1u) << items.dump();
    } else {
      ASSERT_EQ(items.size(), 2u) << items.dump();
      const std::string memo = items[0]["text"];
      EXPECT_TRUE(memo.starts_with("Conversation context from nuvex before this ACP provider session was created:\n\n"));
      EXPECT_NE(memo.find("first question"), std::string::npos);
      EXPECT_TRUE(memo.ends_with("do not treat it as a new task or mention this handoff unless relevant.")) << memo;
      EXPECT_EQ(items[1]["text"], "second");
    }
  }
}

// tests/acp/prompt_e2e.mjs: one prompt, the editor answering the permission
// request with the option it is given.
const fs::path kPromptScript = fs::path(NUVEX_FIXTURES_DIR).parent_path() / "acp" / "prompt_e2e.mjs";

TEST(AcpAgentsEndToEnd, AnAcpEditorAnswersTheAgentsQuestion) {
  struct Case {
    const char* choice;
    const char* option;
    bool denied;
  };
  const Case cases[] = {{"allow_always", "always", false}, {"reject_once", "reject", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.choice);
    fakes::TempDir root("nuvex-acp-agents-acp");
    fakes::FakeAcpAgents agents;
    agents.set_scenario(
        {{"session", {{"modes", modes()}}},
         {"prompts",
          {{{"steps",
             {update({{"sessionUpdate", "tool_call"}, {"toolCallId", "w"}, {"title", "Write a.txt"}, {"kind", "edit"},
                      {"status", "pending"}}),
              ask("w"),
              update({{"sessionUpdate", "tool_call_update"}, {"toolCallId", "w"}, {"status", "completed"},
                      {"rawOutput", "written"}}),
              text_chunk("done")}}}}}});
    const fs::path result = root.path() / "result.json";
    auto env = claude_acp_env(agents, "approve");
    env.insert(env.end(), {{"RESULT_FILE", result.string()}, {"PERMISSION_CHOICE", c.choice}});
    auto run = testing::run_nuvex(
        root.path(), {kPromptScript.string(), "--record", (root.path() / "record").string(), "--", NUVEX_BINARY, "acp"},
        env, "node");
    EXPECT_EQ(run.status, 0) << run.err << "\nnuvex's standard error:\n"
                             << fakes::read_file(root.path() / "record" / "agent.stderr");
    const auto doc = base::Json::parse(fakes::read_file(result), nullptr, false);
    ASSERT_TRUE(doc.is_object());
    bool asked = false;
    for (const auto& event : doc["events"]) asked = asked || event.contains("permission");
    EXPECT_TRUE(asked) << doc.dump();
    const std::string events = base::to_compact(doc["events"]);
    EXPECT_EQ(events.find("Tool call was denied.") != std::string::npos, c.denied) << events;
    auto records = agents.wait_for([](const auto& all) {
      return std::ranges::any_of(all, [](const auto& r) { return r["kind"] == "permission_outcome"; });
    });
    auto outcome = std::ranges::find_if(records, [](const auto& r) { return r["kind"] == "permission_outcome"; });
    ASSERT_NE(outcome, records.end());
    EXPECT_EQ((*outcome)["outcome"]["outcome"]["optionId"], c.option);
  }
}

TEST(AcpAgentsEndToEnd, AnAcpCancelReachesTheAgentAndTheNextPromptIsAnswered) {
  fakes::TempDir root("nuvex-acp-agents-acp");
  fakes::FakeAcpAgents agents;
  agents.set_scenario({{"prompts",
                        {{{"steps", {text_chunk("one begins"), {{"wait_cancel", true}}}}},
                         {{"steps", {text_chunk("two")}}}}}});
  const fs::path result_file = root.path() / "result.json";
  auto env = claude_acp_env(agents, "auto");
  env.emplace_back("RESULT_FILE", result_file.string());
  const fs::path script = fs::path(NUVEX_FIXTURES_DIR).parent_path() / "cli" / "cli_agent_cancel.mjs";
  auto run = testing::run_nuvex(
      root.path(), {script.string(), "--record", (root.path() / "record").string(), "--", NUVEX_BINARY, "acp"}, env,
      "node");
  ASSERT_EQ(run.status, 0) << run.err << "\nnuvex's standard error:\n"
                           << fakes::read_file(root.path() / "record" / "agent.stderr");
  const auto result = base::Json::parse(fakes::read_file(result_file), nullptr, false);
  ASSERT_TRUE(result.is_object());
  EXPECT_EQ(result["first"], "cancelled");
  EXPECT_EQ(result["secondText"], "two") << result.dump();
  EXPECT_EQ(agents.calls("session/cancel").size(), 1u);
}

}  // namespace
}  // namespace nuvex::cli
