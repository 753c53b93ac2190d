// The built `nuvex` answering through the codex, cursor-agent and gemini
// local agent programs, played by the fake of tests/fakes/fake_cli_agent.cpp
// on the search path, in a settings root of its own: headless runs, and
// `nuvex acp` driven by the protocol library's own client
// (tests/acp/cli_agents.mjs).

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.hpp"
#include "fakes/cli_agent_scenario.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli {
namespace {

namespace fs = std::filesystem;
namespace step = fakes::cli_step;
using fakes::CliJson;
using testing::EnvList;

const fs::path kScript = fs::path(NUVEX_FIXTURES_DIR).parent_path() / "acp" / "cli_agents.mjs";

struct Kind {
  std::string provider;
  std::string model;
  std::string program;
  std::vector<CliJson> reply;  // the program's output for the answer "pong"
  std::vector<std::string> auto_argv;
  std::vector<std::string> approve_argv;
};

const std::vector<Kind>& kinds() {
  static const std::vector<Kind> all = {
      {"codex",
       "gpt-5.2",
       "codex",
       {step::json({{"type", "item.completed"}, {"item", {{"type", "agent_message"}, {"text", "pong"}}}}),
        step::json({{"type", "turn.completed"}, {"usage", {{"input_tokens", 3}, {"output_tokens", 1}}}})},
       {"exec", "-m", "gpt-5.2", "-c", "model_reasoning_effort=\"high\"", "--json", "--yolo", "-"},
       {"exec", "-m", "gpt-5.2", "-c", "model_reasoning_effort=\"high\"", "--json", "--sandbox", "read-only", "-"}},
      {"cursor-agent",
       "auto",
       "cursor-agent",
       {step::json({{"type", "result"}, {"result", "pong"}, {"is_error", false}})},
       {"--model", "auto", "--print", "--output-format", "json", "--force"},
       {"--model", "auto", "--print", "--output-format", "json"}},
      {"gemini-cli",
       "gemini-2.5-pro",
       "gemini",
       {step::json({{"type", "init"}, {"session_id", "gs-1"}}),
        step::json({{"type", "message"}, {"role", "assistant"}, {"content", "po"}}),
        step::json({{"type", "message"}, {"role", "assistant"}, {"content", "ng"}}),
        step::json({{"type", "result"}, {"stats", {{"input_tokens", 3}, {"output_tokens", 1}}}})},
       {"-m", "gemini-2.5-pro", "--output-format", "stream-json", "--yolo"},
       {"-m", "gemini-2.5-pro", "--output-format", "stream-json"}},
  };
  return all;
}

// Every text of the run's last message (the answer), joined.
std::string answer_text(const std::string& out) {
  auto doc = base::parse_json(out);
  std::string text;
  if (!doc || !doc->contains("messages") || (*doc)["messages"].empty()) return text;
  for (const auto& block : (*doc)["messages"].back()["content"])
    if (block.value("type", "") == "text") text += block.value("text", "");
  return text;
}

std::vector<std::string> argv_of(const CliJson& run) {
  std::vector<std::string> out;
  for (const auto& arg : run["argv"]) out.push_back(arg.get<std::string>());
  return out;
}

class CliAgentsE2eTest : public ::testing::Test {
 protected:
  void script(const std::string& program, std::vector<CliJson> steps, int exit_code = 0) const {
    CliJson run = {{"steps", CliJson::array()}, {"exit_code", exit_code}};
    for (auto& s : steps) run["steps"].push_back(std::move(s));
    agents.set_scenario({{program, {{"runs", CliJson::array({run})}}}});
  }

  testing::NuvexRun run(const Kind& kind, std::vector<std::string> args, EnvList env = {}) const {
    env.insert(env.begin(), {{"NUVEX_PROVIDER", kind.provider}, {"NUVEX_MODEL", kind.model}});
    for (auto& setting : agents.env()) env.push_back(std::move(setting));
    return testing::run_nuvex(root.path(), std::move(args), env);
  }

  // The whole group of run `n` of the fake has gone.
  bool group_ends(std::size_t n) const {
    const pid_t group = agents.wait_run(n)["pgid"];
    for (int i = 0; i < 500 && ::kill(-group, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ::kill(-group, 0) != 0;
  }

  fakes::TempDir root{"cli-agents-e2e"};
  fakes::FakeCliAgents agents;
};

TEST_F(CliAgentsE2eTest, EachKindAnswersAHeadlessTurnWithTheModesFlags) {
  for (const auto& kind : kinds()) {
    SCOPED_TRACE(kind.provider);
    struct Mode {
      EnvList env;
      std::string config;
      const std::vector<std::string>& argv;
    };
    for (const auto& mode :
         {Mode{{{"NUVEX_MODE", "auto"}}, "", kind.auto_argv}, Mode{{{"NUVEX_MODE", "approve"}}, "", kind.approve_argv},
          Mode{{}, "NUVEX_MODE: [1]\n", kind.approve_argv}}) {
      fakes::write_file(root / "config" / "config.yaml", mode.config);
      script(kind.program, kind.reply);
      const std::size_t n = agents.runs().size();
      auto env = mode.env;
      env.emplace_back("OPENAI_API_KEY", "sk-e2e-parent");
      env.emplace_back("CLAUDECODE", "1");
      const auto out = run(kind, {"run", "-t", "hi", "--output-format", "json"}, env);
      ASSERT_EQ(out.status, 0) << out.err;
      EXPECT_EQ(answer_text(out.out), "pong") << out.out;
      const auto record = agents.wait_run(n);
      EXPECT_EQ(argv_of(record), mode.argv) << mode.config;
      EXPECT_FALSE(record["env"].contains("OPENAI_API_KEY"));
      EXPECT_FALSE(record["env"].contains("CLAUDECODE"));
      const std::string input = record["stdin"];
      EXPECT_EQ(input.find("# Extensions"), std::string::npos);
      // The filtered system prompt, then the turn: for codex the user's text
      // and the turn context the agent adds to it; gemini keeps its own
      // context and gets the text alone.
      if (kind.program == "codex") {
        EXPECT_NE(input.find("\n\nHuman: hi\n<turn-context>\n"), std::string::npos) << input;
        EXPECT_TRUE(input.ends_with("</turn-context>\n\nAssistant: ")) << input;
      }
      if (kind.program == "gemini") {
        EXPECT_TRUE(input.ends_with("\n\nhi")) << input;
      }
    }
  }
}

TEST_F(CliAgentsE2eTest, CodexKeepsMcpServerValuesOffItsCommandLine) {
  const auto& codex = kinds()[0];
  script("codex", codex.reply);
  const auto out = run(codex,
                       {"run", "-t", "hi", "--output-format", "json", "--with-extension",
                        std::string("files:FILES_TOKEN=stdio-secret ") + NUVEX_FAKE_MCP_SERVER},
                       {{"NUVEX_MODE", "auto"}});
  ASSERT_EQ(out.status, 0) << out.err;
  const auto record = agents.wait_run(0);
  const std::string argv = record["argv"].dump();
  EXPECT_EQ(argv.find("stdio-secret"), std::string::npos) << argv;
  EXPECT_NE(argv.find("mcp_servers.files.env_vars="), std::string::npos) << argv;
  EXPECT_EQ(record["env"]["FILES_TOKEN"], "stdio-secret");
}

TEST_F(CliAgentsE2eTest, FailedRunsSayWhy) {
  struct Case {
    std::size_t kind;
    std::vector<CliJson> runs;
    std::string said;
  };
  const std::vector<Case> cases = {
      {0,
       {{{"steps", {step::json({{"type", "turn.failed"}, {"error", {{"message", "Rate limit reached"}}}})}}}},
       "Rate limit exceeded: Rate limit reached"},
      {1,
       {{{"when_arg", "status"}, {"stdin", "none"}, {"steps", {step::write("Not logged in")}}}, {{"exit_code", 1}}},
       "You are not logged in to cursor-agent. Please run 'cursor-agent login' to authenticate first."},
  };
  for (const auto& c : cases) {
    const auto& kind = kinds()[c.kind];
    agents.set_scenario({{kind.program, {{"runs", c.runs}}}});
    const auto out = run(kind, {"run", "-t", "hi", "--output-format", "json"}, {{"NUVEX_MODE", "auto"}});
    EXPECT_NE((out.out + out.err).find(c.said), std::string::npos) << out.out << out.err;
  }
}

TEST_F(CliAgentsE2eTest, SessionsAreNamedByTheirFirstFourWords) {
  const auto& codex = kinds()[0];
  script("codex", codex.reply);
  ASSERT_EQ(run(codex, {"run", "-t", "name this session after me", "--output-format", "json"}, {{"NUVEX_MODE", "auto"}})
                .status,
            0);
  const auto list = run(codex, {"session", "list", "-f", "json"});
  ASSERT_EQ(list.status, 0) << list.err;
  auto sessions = base::parse_json(list.out);
  ASSERT_TRUE(sessions && sessions->is_array() && !sessions->empty()) << list.out;
  EXPECT_EQ((*sessions)[0]["name"], "name this session after") << list.out;
  EXPECT_EQ(agents.runs().size(), 1u) << "naming the session started the program";
}

class CliAgentsAcpTest : public CliAgentsE2eTest {
 protected:
  base::Json acp(const Kind& kind, const std::string& scenario, EnvList env = {}) const {
    const std::string name = scenario + "-" + kind.program;
    const fs::path result = root / (name + ".json");
    env.insert(env.end(), {{"NUVEX_NPM_DIR", NUVEX_NPM_DIR},
                           {"RESULT_FILE", result.string()},
                           {"SCENARIO", scenario},
                           {"NUVEX_PROVIDER", kind.provider},
                           {"NUVEX_MODEL", kind.model},
                           {"NUVEX_MODE", "auto"}});
    for (auto& setting : agents.env()) env.push_back(std::move(setting));
    const fs::path record = root / ("record-" + name);
    auto out = testing::run_nuvex(
        root.path(), {kScript.string(), "--record", record.string(), "--", NUVEX_BINARY, "acp"}, env, "node");
    EXPECT_EQ(out.status, 0) << out.err << "\nagent's standard error:\n" << fakes::read_file(record / "agent.stderr");
    auto parsed = base::parse_json(fakes::read_file(result));
    return parsed ? *parsed : base::Json();
  }
};

TEST_F(CliAgentsAcpTest, GeminiResumesItsSessionAndAFreshProcessGetsTheHistory) {
  const auto& gemini = kinds()[2];
  script("gemini", gemini.reply);
  const auto turns = acp(gemini, "turns");
  ASSERT_EQ(turns["second"], "end_turn") << turns.dump();
  EXPECT_EQ(agents.wait_run(0)["argv"], CliJson(gemini.auto_argv));
  const auto second = agents.wait_run(1);
  EXPECT_EQ(argv_of(second), (std::vector<std::string>{"-m", "gemini-2.5-pro", "-r", "gs-1", "--output-format",
                                                       "stream-json", "--yolo"}));
  EXPECT_EQ(second["stdin"], "again");

  const auto resumed = acp(gemini, "resume", {{"SESSION_ID", turns["sessionId"].get<std::string>()}});
  ASSERT_EQ(resumed["third"], "end_turn") << resumed.dump();
  const std::string input = agents.wait_run(2)["stdin"];
  EXPECT_TRUE(
      input.ends_with("\n\nConversation so far:\nHuman: hi\nAssistant: pong\nHuman: again\nAssistant: "
                      "pong\n\nthird"))
      << input;
}

TEST_F(CliAgentsAcpTest, ACancelledTurnLeavesNoProcessOfTheProgramsGroup) {
  // gemini streams its reply; codex answers once, at its end.
  for (const auto* kind : {&kinds()[2], &kinds()[0]}) {
    SCOPED_TRACE(kind->provider);
    fs::remove_all(agents.root() / "runs");
    fs::create_directories(agents.root() / "runs");
    script(kind->program,
           {step::grandchild(), step::json({{"type", "message"}, {"role", "assistant"}, {"content", "wait"}}),
            step::hang()});
    const auto cancelled = acp(*kind, "cancel");
    EXPECT_EQ(cancelled["stopReason"], "cancelled") << cancelled.dump();
    EXPECT_TRUE(group_ends(0));
  }
}

}  // namespace
}  // namespace nuvex::cli
