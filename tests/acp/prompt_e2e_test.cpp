// `nuvex acp` as a real child process of the protocol library's own client
// (tests/acp/prompt_e2e.mjs, run with node), in approval mode against a
// loopback model that calls the shell tool and then answers "done".

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/nuvex_process.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::acp {
namespace {

namespace fs = std::filesystem;
using base::Json;
using fakes::OpenAiReply;

const fs::path kScript = fs::path(NUVEX_FIXTURES_DIR).parent_path() / "acp" / "prompt_e2e.mjs";

struct Turn {
  Json answer;
  std::vector<Json> events;
  std::vector<fakes::SeenRequest> model_calls;
};

Turn run_turn(const std::string& choice) {
  fakes::TempDir root{"acp-prompt-e2e"};
  fakes::ScriptedOpenAiServer model(
      {OpenAiReply::tool_call("call_1", "shell", R"({"command":"echo hi-from-shell"})"), OpenAiReply::text("done")});
  const fs::path result = root.path() / "result.json";
  auto run = cli::testing::run_nuvex(
      root.path(), {kScript.string(), "--record", (root.path() / "record").string(), "--", NUVEX_BINARY, "acp"},
      {{"NUVEX_NPM_DIR", NUVEX_NPM_DIR},
       {"RESULT_FILE", result.string()},
       {"PERMISSION_CHOICE", choice},
       {"NUVEX_PROVIDER", "openai"},
       {"NUVEX_MODEL", "gpt-4o"},
       {"OPENAI_API_KEY", "sk-test"},
       {"OPENAI_HOST", model.origin()},
       {"NUVEX_MODE", "approve"},
       {"NUVEX_DISABLE_SESSION_NAMING", "true"}},
      "node");
  EXPECT_EQ(run.status, 0) << run.err << "\nagent's standard error:\n"
                           << fakes::read_file(root.path() / "record" / "agent.stderr");
  Turn turn;
  auto parsed = base::parse_json(fakes::read_file(result));
  if (!parsed) {
    ADD_FAILURE() << "no result";
    return turn;
  }
  turn.answer = (*parsed)["answer"];
  for (const auto& e : (*parsed)["events"]) turn.events.push_back(e);
  turn.model_calls = model.calls();
  return turn;
}

// "run_" and a lower-case hyphenated version-4 UUID.
bool is_run_id(const std::string& id) {
  if (id.size() != 40 || !id.starts_with("run_")) return false;
  const std::string uuid = id.substr(4);
  for (std::size_t i = 0; i < uuid.size(); ++i) {
    const char c = uuid[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return uuid[14] == '4' && std::string_view("89ab").find(uuid[19]) != std::string_view::npos;
}

// "kind" of each update, "permission" for the request; the mid-turn usage
// updates (one per model reply) are left out, the closing one kept.
std::vector<std::string> shape(const Turn& turn) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < turn.events.size(); ++i) {
    const Json& e = turn.events[i];
    if (e.contains("permission")) {
      out.push_back("permission");
      continue;
    }
    const Json& u = e["update"];
    std::string kind = u["sessionUpdate"];
    if (kind == "agent_message_chunk" && !out.empty() && out.back() == kind) continue;
    if (kind == "usage_update" && i + 1 < turn.events.size()) continue;
    // The shell's streamed output shows while it runs, as often as it comes.
    if (kind == "tool_call_update" && u.contains("_meta") && u["_meta"].contains("toolNotification")) continue;
    if (kind == "tool_call_update") kind += ":" + u.value("status", std::string("-"));
    out.push_back(kind);
  }
  return out;
}

TEST(AcpPromptEndToEnd, AnAllowedShellCallRunsAndTheModelSeesItsOutput) {
  const Turn turn = run_turn("allow_once");
  ASSERT_FALSE(turn.events.empty());
  EXPECT_EQ(shape(turn),
            (std::vector<std::string>{"session_info_update", "tool_call", "permission", "tool_call_update:completed",
                                      "agent_message_chunk", "session_info_update", "usage_update"}))
      << Json(turn.events).dump();
  const Json& announced = turn.events[0]["update"]["_meta"]["nuvex"]["activeRunId"];
  ASSERT_TRUE(announced.is_string());
  EXPECT_TRUE(is_run_id(announced.get<std::string>())) << announced;

  const Json& call = turn.events[1]["update"];
  EXPECT_EQ(call["title"], "shell · echo hi-from-shell");
  EXPECT_EQ(call["kind"], "other");
  EXPECT_EQ(call["status"], "pending");
  EXPECT_EQ(call["_meta"]["nuvex"]["toolCall"]["toolName"], "shell");

  std::vector<std::string> options;
  for (const auto& o : turn.events[2]["permission"]["options"]) options.push_back(o["optionId"]);
  EXPECT_EQ(options, (std::vector<std::string>{"allow_always", "allow_once", "reject_once", "reject_always"}));

  EXPECT_NE(turn.events[3]["update"].dump().find("hi-from-shell"), std::string::npos);
  EXPECT_TRUE(turn.events[turn.events.size() - 2]["update"]["_meta"]["nuvex"]["activeRunId"].is_null());
  EXPECT_EQ(turn.answer["stopReason"], "end_turn");
  EXPECT_TRUE(turn.answer.contains("usage")) << turn.answer.dump();
  ASSERT_EQ(turn.model_calls.size(), 2u);
  EXPECT_NE(turn.model_calls[1].body.find("hi-from-shell"), std::string::npos);
}

TEST(AcpPromptEndToEnd, ARefusedShellCallFailsAndTheModelIsTold) {
  const Turn turn = run_turn("reject_once");
  const auto s = shape(turn);
  EXPECT_NE(std::find(s.begin(), s.end(), "tool_call_update:failed"), s.end()) << Json(turn.events).dump();
  EXPECT_EQ(turn.answer["stopReason"], "end_turn");
  ASSERT_EQ(turn.model_calls.size(), 2u);
  EXPECT_EQ(turn.model_calls[1].body.find("hi-from-shell\\n"), std::string::npos);
  EXPECT_NE(turn.model_calls[1].body.find("call_1"), std::string::npos);
}

}  // namespace
}  // namespace nuvex::acp
