// `nuvex acp` as a real child process of the protocol library's own client
// (tests/acp/prompt_e2e.mjs, run with node), in approval mode against a
// loopback model that calls the shell tool and then answers "done".

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.hpp"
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
  // The error the prompt ended with, when it did.
  Json error;
  std::vector<Json> events;
  std::vector<fakes::SeenRequest> model_calls;
};

// `replies`: the model's, the last repeating. `extra_env`: added to the
// agent's settings.
Turn run_turn(const std::string& choice,
              std::vector<OpenAiReply> replies = {OpenAiReply::tool_call("call_1", "shell",
                                                                         R"({"command":"echo hi-from-shell"})"),
                                                  OpenAiReply::text("done")},
              const cli::testing::EnvList& extra_env = {}) {
  fakes::TempDir root{"acp-prompt-e2e"};
  fakes::ScriptedOpenAiServer model(std::move(replies));
  const fs::path result = root.path() / "result.json";
  cli::testing::EnvList env = {
      {"NUVEX_NPM_DIR", NUVEX_NPM_DIR}, {"RESULT_FILE", result.string()}, {"PERMISSION_CHOICE", choice},
      {"NUVEX_PROVIDER", "openai"},     {"NUVEX_MODEL", "gpt-4o"},        {"OPENAI_API_KEY", "sk-test"},
      {"OPENAI_HOST", model.origin()},  {"NUVEX_MODE", "approve"},        {"NUVEX_DISABLE_SESSION_NAMING", "true"}};
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  auto run = cli::testing::run_nuvex(
      root.path(), {kScript.string(), "--record", (root.path() / "record").string(), "--", NUVEX_BINARY, "acp"}, env,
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
  turn.error = (*parsed)["error"];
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

// A session from a recipe that asks for a structured answer, with a model
// that never gives it: one that answers in prose (it is reminded), one that
// keeps calling the tool with an answer the schema refuses (it reads why),
// and one that keeps working until the turn limit. Each prompt ends with an
// error naming the missing answer, on either engine, instead of asking the
// model until the turn limit and ending the turn as if it had answered.
TEST(AcpPromptEndToEnd, APromptWhoseStructuredAnswerNeverComesEndsWithAnError) {
  const std::string recipe =
      R"({"version":"1.0.0","title":"Structured","description":"d","prompt":"Answer.","response":{"json_schema":)"
      R"({"type":"object","properties":{"answer":{"type":"string"}},"required":["answer"]}}})";
  const std::string link = base::base64_encode(recipe, base::Base64Variant::url_safe_no_pad);
  const auto numbered = [](const std::string& tool, const std::string& arguments) {
    std::vector<OpenAiReply> replies;
    for (int i = 1; i <= 4; ++i) replies.push_back(OpenAiReply::tool_call("call_" + std::to_string(i), tool, arguments));
    return replies;
  };
  const std::string kMissing = "The model did not give the structured answer the recipe asks for: ";
  const struct {
    const char* name;
    std::vector<OpenAiReply> replies;
    std::string error_start;
    cli::testing::EnvList env;
  } cases[] = {
      {"prose", {OpenAiReply::text("Here is the answer in prose.")}, kMissing + "it ended its reply", {}},
      {"an answer off the schema",
       numbered("recipe__final_output", R"({"wrong":1})"),
       kMissing + "its `final_output` call was refused",
       {}},
      {"the turn limit",
       numbered("shell", R"({"command":"echo busy"})"),
       kMissing + "it reached the maximum number of actions (4)",
       {{"NUVEX_MAX_TURNS", "4"}}},
  };
  for (const auto& c : cases) {
    for (const char* state_machine : {"false", "true"}) {
      SCOPED_TRACE(std::string(c.name) + ", NUVEX_STATE_MACHINE=" + state_machine);
      cli::testing::EnvList env = {{"RECIPE_DEEPLINK", link}, {"NUVEX_STATE_MACHINE", state_machine}};
      env.insert(env.end(), c.env.begin(), c.env.end());
      const Turn turn = run_turn("allow_once", c.replies, env);
      EXPECT_TRUE(turn.answer.is_null()) << turn.answer.dump();
      ASSERT_TRUE(turn.error.is_object()) << "the prompt did not fail";
      EXPECT_EQ(turn.error["code"], -32603) << turn.error.dump();
      EXPECT_TRUE(turn.error.value("message", std::string()).starts_with(c.error_start)) << turn.error.dump();
      // The first answer and one after each of the three reminders or
      // refusals; the four the turn limit allows.
      EXPECT_EQ(turn.model_calls.size(), 4u);
    }
  }
}

}  // namespace
}  // namespace nuvex::acp
