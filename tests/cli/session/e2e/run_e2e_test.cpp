// `nuvex run` as a whole process: the built binary against a loopback
// OpenAI-compatible server, with its sessions read back from sessions.db.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/utf8.hpp"
#include "cli/session/e2e/loopback_model.hpp"
#include "core/agents/final_output_reminders.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/turn_lease.hpp"
#include "fakes/scripted_openai_server.hpp"

namespace nuvex::cli {
namespace {

namespace fs = std::filesystem;

class RunCommand : public LoopbackModel {};

TEST_F(RunCommand, TextRunStoresTheExchangeAndResumeContinuesIt) {
  auto first = nuvex({"run", "-t", "hello", "--no-profile"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("Hello"), std::string::npos) << first.out;
  // The banner names the new session, on standard error: standard output
  // is a pipe, kept for the conversation.
  EXPECT_NE(first.err.find("new session"), std::string::npos) << first.err;
  EXPECT_EQ(first.out.find("new session"), std::string::npos) << first.out;

  auto stored = sessions();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].session_type, session::SessionType::User);
  EXPECT_EQ(stored[0].message_count, 2u);
  EXPECT_EQ(stored[0].provider_name, "openai");
  EXPECT_EQ(stored[0].working_dir, fs::current_path());

  auto resumed = nuvex({"run", "-t", "again", "--resume", "-q"});
  ASSERT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.out.find("session"), std::string::npos) << "quiet: no banner\n" << resumed.out;
  stored = sessions();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].message_count, 4u);
}

TEST_F(RunCommand, JsonFormsAreTheWholeStandardOutput) {
  auto json = nuvex({"run", "-t", "hello", "--no-profile", "--output-format", "json"});
  ASSERT_EQ(json.status, 0) << json.err;
  const auto doc = base::Json::parse(json.out);
  ASSERT_EQ(doc["messages"].size(), 2u);
  EXPECT_EQ(doc["messages"][1]["content"][0]["text"], "Hello");
  EXPECT_EQ(doc["metadata"]["status"], "completed");

  auto stream = nuvex({"run", "-t", "hello", "--no-profile", "--output-format", "stream-json"});
  ASSERT_EQ(stream.status, 0) << stream.err;
  const auto lines = json_lines(stream.out);
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines.front()["type"], "message");
  EXPECT_EQ(lines.back()["type"], "complete");
}

TEST_F(RunCommand, NoSessionKeepsOnlyAHiddenOneAndStatsGoToStandardError) {
  auto run = nuvex({"run", "-t", "hello", "--no-profile", "--no-session", "-q", "--stats"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("Stats:\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Output tokens: 2"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("Stats"), std::string::npos);
  const auto stored = sessions();
  ASSERT_EQ(stored.size(), 1u);
  // (Its name may already be the one the model gave it.)
  EXPECT_EQ(stored[0].session_type, session::SessionType::Hidden);
}

TEST_F(RunCommand, ResumeWithNothingStoredAndAFailingModel) {
  auto nothing = nuvex({"run", "-t", "hello", "--resume"});
  EXPECT_EQ(nothing.status, 1);
  EXPECT_EQ(nothing.err, "Error: No session found to resume\n");
  EXPECT_EQ(requests_, 0);

  failing_ = true;
  auto failed = nuvex({"run", "-t", "hello", "--no-profile", "-q"}, {{"NUVEX_PROVIDER_SKIP_BACKOFF", "true"}});
  EXPECT_NE(failed.status, 0);
  EXPECT_NE((failed.out + failed.err).find("upstream exploded"), std::string::npos) << failed.out << failed.err;
  EXPECT_GE(requests_, 1);
}

// Turns that end without an answer are failures in every output form: exit
// status 1, the error once on standard error and nowhere on standard output
// in the text forms, an error document or event, and nothing stored as if
// the model had said it.
TEST_F(RunCommand, TurnsThatEndWithoutAnAnswerFailInEveryOutputForm) {
  const auto marker = root_.path() / "ran";
  const auto touch_the_marker = [&](const httplib::Request& req, httplib::Response& res) {
    if (!base::Json::parse(req.body).value("stream", false)) return false;
    const base::Json arguments = {{"command", "touch " + marker.native()}};
    res.set_content(fakes::OpenAiReply::tool_call("call_1", "developer__shell", arguments.dump()).body,
                    "text/event-stream");
    return true;
  };
  const auto summaries_fail = [](const httplib::Request& req, httplib::Response& res) {
    if (req.body.find("Please summarize the conversation history") == std::string::npos) return false;
    res.status = 500;
    res.set_content(R"({"error":{"message":"summary service down."}})", "application/json");
    return true;
  };
  // A host that refuses any request over 4800 bytes: the turn's own
  // requests (system prompt and tools of well over 5 KB) never fit, while a
  // summary request (under 4 KB) does, so compacting cannot make the turn fit.
  const auto refuses_what_does_not_fit = [](const httplib::Request& req, httplib::Response& res) {
    if (req.body.size() <= 4800) return false;
    res.status = 400;
    res.set_content(R"({"error":{"code":"context_length_exceeded","message":"This request is too long."}})",
                    "application/json");
    return true;
  };
  const auto overflow_then_failed_summary = [&](const httplib::Request& req, httplib::Response& res) {
    if (summaries_fail(req, res)) return true;
    res.status = 400;
    res.set_content(R"({"error":{"code":"context_length_exceeded","message":"This request is too long."}})",
                    "application/json");
    return true;
  };
  const auto answers_nothing = [](const httplib::Request& req, httplib::Response& res) {
    if (!base::Json::parse(req.body).value("stream", false)) return false;
    res.set_content(fakes::kChatEnd, "text/event-stream");
    return true;
  };
  constexpr std::string_view kNothing = "The model returned an empty response.";
  const auto credits_used_up = [](const httplib::Request&, httplib::Response& res) {
    res.status = 402;
    res.set_content(R"({"error":{"message":"Your credit balance is too low."}})", "application/json");
    return true;
  };
  const testing::EnvList machine = {{"NUVEX_STATE_MACHINE", "1"}};
  constexpr std::string_view kStillTooLong = "Context length exceeded: This request is too long.";
  constexpr std::string_view kCompactionFailed =
      "Ran into this error trying to compact: Server error: Server error (500 Internal Server Error) at ";
  // A recipe that asks for a structured answer, and a model that only ever
  // answers in prose: it is reminded a few times, then the run fails.
  const auto recipe = root_.path() / "structured.yaml";
  fakes::write_file(recipe,
                    "version: 1.0.0\ntitle: Structured\ndescription: d\nprompt: Answer.\nresponse:\n  json_schema:\n"
                    "    type: object\n    properties:\n      answer:\n        type: string\n    required: [answer]\n");
  std::atomic<int> prose_answers{0};
  const auto answers_in_prose = [&](const httplib::Request& req, httplib::Response&) {
    if (base::Json::parse(req.body).value("stream", false)) ++prose_answers;
    return false;
  };
  // ... a model that answers only through the tool, with an answer the
  // schema refuses: each refusal is a failed attempt, as a stop is.
  std::atomic<int> refused_answers{0};
  const auto answers_off_schema = [&](const httplib::Request& req, httplib::Response& res) {
    if (!base::Json::parse(req.body).value("stream", false)) return false;
    const int n = ++refused_answers;
    res.set_content(
        fakes::OpenAiReply::tool_call("call_" + std::to_string(n), "recipe__final_output", R"({"wrong":1})").body,
        "text/event-stream");
    return true;
  };
  // ... and a model that keeps working until the turn limit stops it.
  std::atomic<int> busy_answers{0};
  const auto keeps_working = [&](const httplib::Request& req, httplib::Response& res) {
    if (!base::Json::parse(req.body).value("stream", false)) return false;
    const int n = ++busy_answers;
    res.set_content(fakes::OpenAiReply::tool_call("call_" + std::to_string(n), "developer__shell",
                                                  R"({"command":"echo busy"})")
                        .body,
                    "text/event-stream");
    return true;
  };
  constexpr int kMaxTurns = 4;
  const testing::EnvList turn_limit = {{"NUVEX_MAX_TURNS", std::to_string(kMaxTurns)}};
  const testing::EnvList turn_limit_on_machine = {{"NUVEX_MAX_TURNS", std::to_string(kMaxTurns)},
                                                  {"NUVEX_STATE_MACHINE", "1"}};
  const std::vector<std::string> recipe_run = {"--recipe", recipe.string(), "--no-session"};
  const std::string kNoStructuredAnswer = "The model did not give the structured answer the recipe asks for";
  const std::string kRefused = kNoStructuredAnswer + ": its `final_output` call was refused";
  const std::string kTurnLimit = kNoStructuredAnswer + ": it reached the maximum number of actions (4)";
  struct Case {
    std::string name;
    std::function<bool(const httplib::Request&, httplib::Response&)> answer;
    std::string error_start;
    testing::EnvList env = {};
    long n_ctx = -1;
    // Messages each run leaves stored, when the case fixes them.
    std::optional<std::size_t> stored = 1;
    // What the run is given to do.
    std::vector<std::string> input = {"-t", "hello"};
  };
  const std::vector<Case> cases = {
      {"a context overflow whose compaction fails",
       [&](const httplib::Request& req, httplib::Response& res) {
         if (summaries_fail(req, res)) return true;
         res.status = 400;
         res.set_content(R"({"error":{"code":"context_length_exceeded","message":"This request is too long."}})",
                         "application/json");
         return true;
       },
       // The cause ends its own sentence: no second period.
       "Ran into this error trying to compact: Server error: Server error (500 Internal Server Error) at "},
      {"a conversation past the compaction threshold whose compaction fails",
       summaries_fail,
       "Ran into this error trying to compact: Server error: Server error (500 Internal Server Error) at ",
       {},
       9},
      {"a gateway answering 200 with an HTML page",
       [](const httplib::Request&, httplib::Response& res) {
         res.set_content("<html><body>Bad gateway</body></html>\n", "text/html");
         return true;
       },
       "Network error: Stream decode error: the reply is not an event stream (Content-Type text/html): "
       "<html><body>Bad gateway</body></html>"},
      {"approve mode meeting a tool call",
       touch_the_marker,
       "Tool approval required in non-interactive mode with NUVEX_MODE=approve. This is an invalid configuration "
       "— the approve and smart_approve modes require an interactive terminal. Use NUVEX_MODE=auto for headless "
       "sessions.",
       {{"NUVEX_MODE", "approve"}},
       -1,
       std::nullopt},
      {"a mode setting that is no mode meeting a tool call",
       touch_the_marker,
       "Tool approval required in non-interactive mode with NUVEX_MODE=approve.",
       {{"NUVEX_MODE", "bogus"}},
       -1,
       std::nullopt},
      // Last: their sessions keep more than one message each (the
      // stored-count check looks at every session made so far).
      {"a context overflow that compacting does not cure",
       refuses_what_does_not_fit,
       std::string(kStillTooLong),
       {},
       -1,
       std::nullopt},
      {"a context overflow that compacting does not cure, on the state machine", refuses_what_does_not_fit,
       std::string(kStillTooLong), machine, -1, std::nullopt},
      {"a context overflow whose compaction fails, on the state machine", overflow_then_failed_summary,
       std::string(kCompactionFailed), machine, -1, std::nullopt},
      {"a conversation past the compaction threshold whose compaction fails, on the state machine", summaries_fail,
       std::string(kCompactionFailed), machine, 9, std::nullopt},
      {"a provider whose credits are used up",
       credits_used_up,
       "Ran into this error: Credits exhausted: Your credit balance is too low.",
       {},
       -1,
       std::nullopt},
      {"a provider whose credits are used up, on the state machine", credits_used_up,
       "Ran into this error: Credits exhausted: Your credit balance is too low.", machine, -1, std::nullopt},
      {"a model that answers nothing", answers_nothing, std::string(kNothing), {}, -1, std::nullopt},
      {"a model that answers nothing, on the state machine", answers_nothing, std::string(kNothing), machine, -1,
       std::nullopt},
      {"a recipe whose structured answer never comes",
       answers_in_prose,
       kNoStructuredAnswer,
       {},
       -1,
       std::nullopt,
       recipe_run},
      {"a recipe whose structured answer never comes, on the state machine", answers_in_prose, kNoStructuredAnswer,
       machine, -1, std::nullopt, recipe_run},
      {"a recipe whose structured answer fails its schema every time", answers_off_schema, kRefused, {}, -1,
       std::nullopt, recipe_run},
      {"a recipe whose structured answer fails its schema every time, on the state machine", answers_off_schema,
       kRefused, machine, -1, std::nullopt, recipe_run},
      {"a recipe whose model works until the turn limit", keeps_working, kTurnLimit, turn_limit, -1, std::nullopt,
       recipe_run},
      {"a recipe whose model works until the turn limit, on the state machine", keeps_working, kTurnLimit,
       turn_limit_on_machine, -1, std::nullopt, recipe_run},
  };
  const auto occurrences = [](const std::string& text, const std::string& piece) {
    std::size_t n = 0;
    for (auto at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_ = c.answer;
    n_ctx_ = c.n_ctx;
    testing::EnvList env = {{"NUVEX_PROVIDER_SKIP_BACKOFF", "true"}};
    env.insert(env.end(), c.env.begin(), c.env.end());
    const std::vector<std::string> run = {"run", "--no-profile", "--with-builtin", "developer"};
    auto with = [&](std::vector<std::string> extra) {
      auto args = run;
      args.insert(args.end(), c.input.begin(), c.input.end());
      args.insert(args.end(), extra.begin(), extra.end());
      return args;
    };
    const auto before = sessions().size();

    for (const auto& form : {std::vector<std::string>{}, std::vector<std::string>{"-q"}}) {
      SCOPED_TRACE(form.empty() ? "text" : "text -q");
      auto text = nuvex(with(form), env);
      EXPECT_EQ(text.status, 1) << text.out << text.err;
      EXPECT_EQ(occurrences(text.err, "Error: " + c.error_start), 1u) << text.err;
      EXPECT_EQ(occurrences(text.out + text.err, c.error_start), 1u) << text.out << text.err;
      EXPECT_EQ(text.out.find("error"), std::string::npos) << text.out;
    }

    auto json = nuvex(with({"--output-format", "json"}), env);
    EXPECT_EQ(json.status, 1) << json.err;
    const auto doc = base::Json::parse(json.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << json.out;
    EXPECT_EQ(doc["metadata"]["status"], "error");
    EXPECT_EQ(occurrences(json.err, "Error: " + c.error_start), 1u) << json.err;

    auto stream = nuvex(with({"--output-format", "stream-json"}), env);
    EXPECT_EQ(stream.status, 1) << stream.err;
    const auto lines = json_lines(stream.out);
    ASSERT_FALSE(lines.empty()) << stream.out;
    EXPECT_EQ(lines.back()["type"], "error");
    EXPECT_TRUE(lines.back().value("error", std::string()).starts_with(c.error_start)) << stream.out;

    const auto stored = sessions();
    ASSERT_EQ(stored.size(), before + 4);
    if (c.stored) {
      for (const auto& session : stored) {
        if (session.message_count > 0) {
          EXPECT_EQ(session.message_count, *c.stored) << session.id;
        }
      }
    }
    EXPECT_FALSE(fs::exists(marker));
  }
  answer_ = nullptr;
  n_ctx_ = -1;
  // Each of the eight runs of a recipe case: the first answer and one after
  // each reminder or refusal, not a call more; and the turn limit's calls.
  EXPECT_EQ(prose_answers, 2 * 4 * (1 + static_cast<int>(agents::MAX_FINAL_OUTPUT_REMINDERS)));
  EXPECT_EQ(refused_answers, 2 * 4 * (1 + static_cast<int>(agents::MAX_FINAL_OUTPUT_REMINDERS)));
  EXPECT_EQ(busy_answers, 2 * 4 * kMaxTurns);
}

// A prompt larger than the model's whole context window, and larger than
// any summary request can hold, is refused before it is stored, by either
// engine, and the session made for it goes with it: `session list` is as it
// was, a hidden session is gone as well, and a run of the same name after
// it answers.
TEST_F(RunCommand, APromptTooLargeForTheModelIsRefusedAndLeavesNoSession) {
  const auto big = root_.path() / "big.txt";
  {
    const std::string line = "All work and no play makes a prompt too long to read.\n";
    std::string text;
    while (text.size() < (17u << 20)) text += line;
    fakes::write_file(big, text);
  }
  const struct {
    const char* session;
    testing::EnvList env;
  } engines[] = {{"classic", {}}, {"machine", {{"NUVEX_STATE_MACHINE", "1"}}}};
  for (const auto& engine : engines) {
    SCOPED_TRACE(engine.session);
    requests_ = 0;
    const auto listed = nuvex({"session", "list"});
    for (const std::vector<std::string>& how : {std::vector<std::string>{"-n", engine.session}, {"--no-session"}}) {
      std::vector<std::string> args = {"run", "-i", big.string(), "-q", "--no-profile"};
      args.insert(args.begin() + 1, how.begin(), how.end());
      auto first = nuvex(args, engine.env);
      EXPECT_EQ(first.status, 1);
      EXPECT_EQ(first.out, "");
      EXPECT_TRUE(first.err.starts_with("Error: The prompt is too large for the model: about "))
          << first.err.substr(0, 500);
      EXPECT_NE(first.err.find("more than its whole context window of 128000 tokens"), std::string::npos)
          << first.err.substr(0, 500);
      EXPECT_EQ(requests_, 0);
    }
    EXPECT_EQ(nuvex({"session", "list"}).out, listed.out);

    auto follow_up = nuvex({"run", "-n", engine.session, "-t", "small follow-up", "-q", "--no-profile"}, engine.env);
    EXPECT_EQ(follow_up.status, 0) << follow_up.err.substr(0, 500);
    EXPECT_EQ(base::trim_white_space(follow_up.out), "Hello");
  }
  const auto stored = sessions();
  ASSERT_EQ(stored.size(), 2u);
  for (const auto& session : stored) EXPECT_EQ(session.message_count, 2u) << session.name;
}

// A provider that asks for a long wait is heard from once per wait, on
// standard error, with either engine; standard output carries the answer
// as it does without the wait.
TEST_F(RunCommand, ALongRetryAfterIsToldOnceOnStandardErrorAndStandardOutputStaysTheAnswer) {
  constexpr std::string_view kNotice = "The provider asked to wait 6s before retrying (attempt 1 of 3)…";
  const std::vector<std::string> run = {"run", "-t", "hi", "--no-profile", "--no-session"};
  const auto plain = nuvex(run);
  ASSERT_EQ(plain.status, 0) << plain.err;

  for (const char* state_machine : {"false", "true"}) {
    SCOPED_TRACE(std::string("NUVEX_STATE_MACHINE=") + state_machine);
    // The turn's first model call is refused with the shortest wait that is
    // told; the next one answers.
    std::atomic<int> turn_calls{0};
    answer_ = [&](const httplib::Request& req, httplib::Response& res) {
      if (!base::Json::parse(req.body).value("stream", false) || turn_calls++ > 0) return false;
      res.status = 429;
      res.set_header("Retry-After", "6");
      res.set_content(R"({"error":{"message":"Rate limit reached"}})", "application/json");
      return true;
    };
    const auto waited = nuvex(run, {{"NUVEX_STATE_MACHINE", state_machine}});
    answer_ = nullptr;

    ASSERT_EQ(waited.status, 0) << waited.err;
    EXPECT_EQ(turn_calls.load(), 2);
    const std::string line = std::string(kNotice) + "\n";
    std::size_t told = 0;
    for (auto at = waited.err.find(line); at != std::string::npos; at = waited.err.find(line, at + 1)) ++told;
    EXPECT_EQ(told, 1u) << waited.err;
    EXPECT_EQ(waited.out, plain.out);
  }
}

// A provider's Retry-After longer than the policy's largest back-off is
// waited whole before the call is sent again, and told as the provider
// asked it: a retry sent early would only spend an attempt.
TEST_F(RunCommand, ARetryAfterPastTheBackOffCapIsWaitedWholeAndToldAsAsked) {
  using namespace std::chrono_literals;
  std::mutex lock;
  std::vector<std::chrono::steady_clock::time_point> turn_calls;
  answer_ = [&](const httplib::Request& req, httplib::Response& res) {
    if (!base::Json::parse(req.body).value("stream", false)) return false;
    std::lock_guard lk(lock);
    turn_calls.push_back(std::chrono::steady_clock::now());
    if (turn_calls.size() > 1) return false;
    res.status = 429;
    res.set_header("Retry-After", "37");
    res.set_content(R"({"error":{"message":"Rate limit reached"}})", "application/json");
    return true;
  };
  const auto run = nuvex({"run", "-t", "hi", "--no-profile", "--no-session"});
  answer_ = nullptr;

  ASSERT_EQ(run.status, 0) << run.err;
  std::lock_guard lk(lock);
  ASSERT_EQ(turn_calls.size(), 2u);
  EXPECT_GE(turn_calls[1] - turn_calls[0], 37s);
  EXPECT_NE(run.err.find("The provider asked to wait 37s before retrying (attempt 1 of 3)…\n"), std::string::npos)
      << run.err;
}

// A reply that goes quiet after its head ends at OPENAI_TIMEOUT and is sent
// again; the retry is told on standard error, saying how long nothing came
// and which attempt follows, with either engine. Standard output carries
// the answer as it does without the stall.
TEST(RunAfterASilence, TheRetryIsToldOnStandardErrorAndStandardOutputStaysTheAnswer) {
  using namespace std::chrono_literals;
  constexpr std::string_view kNotice = "The provider sent nothing for 3s; trying again (attempt 1 of 3)…\n";
  for (const char* state_machine : {"false", "true"}) {
    SCOPED_TRACE(std::string("NUVEX_STATE_MACHINE=") + state_machine);
    fakes::TempDir root("nuvex-run-silence");
    fakes::ScriptedOpenAiServer model({fakes::OpenAiReply::hanging(": keep-alive\n\n"), fakes::OpenAiReply::text("Hello")});
    auto env = testing::model_env(model.origin());
    // A naming call would take the script's next reply.
    env.insert(env.end(), {{"OPENAI_TIMEOUT", "3"},
                           {"NUVEX_STATE_MACHINE", state_machine},
                           {"NUVEX_DISABLE_SESSION_NAMING", "true"}});
    const auto started = std::chrono::steady_clock::now();
    const auto run = run_nuvex(root.path(), {"run", "-t", "hi", "--no-profile", "--no-session"}, env);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);

    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(model.calls().size(), 2u);
    std::size_t told = 0;
    for (auto at = run.err.find(kNotice); at != std::string::npos; at = run.err.find(kNotice, at + 1)) ++told;
    EXPECT_EQ(told, 1u) << run.err;
    EXPECT_NE(run.out.find("Hello"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("sent nothing"), std::string::npos) << run.out;
  }
}

// A shell call whose output ends without a line break, then the answer.
class PipedToolRun : public RunCommand {
 protected:
  PipedToolRun() {
    answer_ = [](const httplib::Request& req, httplib::Response& res) {
      if (!base::Json::parse(req.body).value("stream", false)) return false;
      if (req.body.find(R"("role":"tool")") != std::string::npos) {
        res.set_content(fakes::chat_event("done") + fakes::kChatEnd, "text/event-stream");
      } else {
        const base::Json arguments = {{"command", "printf hi; printf ERR >&2"}};
        res.set_content(fakes::OpenAiReply::tool_call("call_1", "developer__shell", arguments.dump()).body,
                        "text/event-stream");
      }
      return true;
    };
  }
  testing::NuvexRun run(std::vector<std::string> extra) {
    std::vector<std::string> args = {"run", "-t", "say hi", "--no-profile", "--with-builtin", "developer"};
    args.insert(args.end(), extra.begin(), extra.end());
    return nuvex(std::move(args));
  }
};

TEST_F(PipedToolRun, TheAnswerStartsOnItsOwnLineAfterTheToolOutput) {
  auto text = run({});
  ASSERT_EQ(text.status, 0) << text.err;
  // The rendered conversation: the call, its output as it came, the answer.
  EXPECT_NE(text.out.find("shell"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("hi"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("\ndone"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("ERRdone"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("hidone"), std::string::npos) << text.out;
  // The banner is for the person, not for the pipe.
  EXPECT_EQ(text.out.find("nuvex is ready"), std::string::npos) << text.out;
  EXPECT_NE(text.err.find("nuvex is ready"), std::string::npos) << text.err;
}

TEST_F(PipedToolRun, QuietPrintsOnlyTheAnswer) {
  auto quiet = run({"-q"});
  ASSERT_EQ(quiet.status, 0) << quiet.err;
  EXPECT_EQ(base::trim_white_space(quiet.out), "done") << quiet.out;
  EXPECT_EQ(quiet.err.find("nuvex is ready"), std::string::npos) << quiet.err;
}

// The turn limit ends a turn as the model's own answer does, on either
// engine, when no structured answer was asked for.
TEST_F(RunCommand, ReachingTheTurnLimitEndsTheRunNormally) {
  std::atomic<int> calls{0};
  answer_ = [&](const httplib::Request& req, httplib::Response& res) {
    if (!base::Json::parse(req.body).value("stream", false)) return false;
    res.set_content(
        fakes::OpenAiReply::tool_call("call_" + std::to_string(++calls), "developer__shell", R"({"command":"true"})")
            .body,
        "text/event-stream");
    return true;
  };
  const std::vector<std::string> run = {"run",       "-t",          "loop", "--no-profile", "--with-builtin",
                                        "developer", "--max-turns", "2"};
  constexpr std::string_view kLimit = "I've reached the maximum number of actions I can do without user input.";
  for (const char* state_machine : {"", "1"}) {
    SCOPED_TRACE(std::string("NUVEX_STATE_MACHINE=") + state_machine);
    const testing::EnvList env = {{"NUVEX_STATE_MACHINE", state_machine}};
    auto text = nuvex(run, env);
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_NE(text.out.find(kLimit), std::string::npos) << text.out;

    auto args = run;
    args.insert(args.end(), {"--output-format", "json"});
    auto json = nuvex(args, env);
    EXPECT_EQ(json.status, 0) << json.err;
    const auto doc = base::Json::parse(json.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << json.out;
    EXPECT_EQ(doc["metadata"]["status"], "completed");
    EXPECT_TRUE(doc["messages"].back()["content"][0]["text"].get<std::string>().starts_with(kLimit)) << json.out;
  }
  answer_ = nullptr;
}

// A recipe's structured answer given in the last reply the turn limit
// allows is the run's result, on either engine: the limit does not cut off
// the call that hands it over.
TEST_F(RunCommand, AStructuredAnswerInTheLastReplyTheTurnLimitAllowsIsTheResult) {
  const auto recipe = root_.path() / "structured.yaml";
  fakes::write_file(recipe,
                    "version: 1.0.0\ntitle: Structured\ndescription: d\nprompt: Answer.\nresponse:\n  json_schema:\n"
                    "    type: object\n    properties:\n      answer:\n        type: string\n    required: [answer]\n");
  constexpr int kMaxTurns = 3;
  std::atomic<int> calls{0};
  answer_ = [&](const httplib::Request& req, httplib::Response& res) {
    if (!base::Json::parse(req.body).value("stream", false)) return false;
    const int n = ++calls;
    const std::string id = "call_" + std::to_string(n);
    const auto reply = n % kMaxTurns == 0
                           ? fakes::OpenAiReply::tool_call(id, "recipe__final_output", R"({"answer":"42"})")
                           : fakes::OpenAiReply::tool_call(id, "developer__shell", R"({"command":"true"})");
    res.set_content(reply.body, "text/event-stream");
    return true;
  };
  for (const char* state_machine : {"", "1"}) {
    SCOPED_TRACE(std::string("NUVEX_STATE_MACHINE=") + state_machine);
    calls = 0;
    auto json = nuvex({"run", "--recipe", recipe.string(), "--no-session", "--no-profile", "--with-builtin",
                       "developer", "--output-format", "json"},
                      {{"NUVEX_STATE_MACHINE", state_machine}, {"NUVEX_MAX_TURNS", std::to_string(kMaxTurns)}});
    EXPECT_EQ(json.status, 0) << json.err;
    const auto doc = base::Json::parse(json.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << json.out;
    EXPECT_EQ(doc["metadata"]["status"], "completed");
    EXPECT_EQ(doc["messages"].back()["content"][0].value("text", std::string()), R"({"answer":"42"})") << json.out;
    EXPECT_EQ(calls, kMaxTurns);
  }
  answer_ = nullptr;
}

// A mode setting that is no mode may have meant an approval mode: a
// headless run then refuses the tool call instead of running it.
TEST_F(RunCommand, AnUnreadableModeRefusesAToolCallInAHeadlessRun) {
  const auto marker = root_.path() / "ran";
  answer_ = [&](const httplib::Request& req, httplib::Response& res) {
    if (!base::Json::parse(req.body).value("stream", false)) return false;
    const base::Json arguments = {{"command", "touch " + marker.native()}};
    res.set_content(fakes::OpenAiReply::tool_call("call_1", "developer__shell", arguments.dump()).body,
                    "text/event-stream");
    return true;
  };
  auto run = nuvex({"run", "-t", "touch the file", "--no-profile", "-q", "--with-builtin", "developer"},
                   {{"NUVEX_MODE", "sometimes"}});
  answer_ = nullptr;
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("Error: Tool approval required in non-interactive mode"), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(RunCommand, TheModelsListIsAskedOncePerRunAndTheTurnUsesItsContextWindow) {
  struct Case {
    long n_ctx;
    int summaries;  // a window that "hello" fills past the threshold compacts before the answer
  };
  for (const Case c : {Case{1'000'000, 0}, Case{9, 1}}) {
    n_ctx_ = c.n_ctx;
    model_lists_ = 0;
    summaries_ = 0;
    auto run = nuvex({"run", "-t", "hello", "--no-profile", "-q"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(model_lists_, 1) << c.n_ctx;
    EXPECT_EQ(summaries_, c.summaries) << c.n_ctx;
  }
}

// ---- one turn per session across processes ----

// A `nuvex run --resume` whose model call the server holds until released;
// the run's process goes on in the background meanwhile.
class HeldRun {
 public:
  explicit HeldRun(std::function<testing::NuvexRun()> run) {
    thread_ = std::thread([this, run = std::move(run)] { result_ = run(); });
  }
  HeldRun(const HeldRun&) = delete;
  HeldRun& operator=(const HeldRun&) = delete;
  ~HeldRun() { finish(); }

  // The held call has come in.
  bool asked() const { return asked_.wait_for(std::chrono::seconds(60)); }
  const testing::NuvexRun& finish() {
    release_.cancel();
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  // Answers the held call, when `req` is the one, once released.
  void hold(const httplib::Request& req, std::string_view marker) const {
    if (req.body.find(marker) == std::string::npos) return;
    asked_.cancel();
    (void)release_.wait_for(std::chrono::seconds(60));
  }

 private:
  base::CancellationToken asked_;
  base::CancellationToken release_;
  testing::NuvexRun result_;
  std::thread thread_;
};

class OneTurnPerSession : public RunCommand {
 protected:
  testing::NuvexRun run_turn(const std::string& text) {
    return nuvex({"run", "-t", text, "--resume", "-q"}, {{"NUVEX_DISABLE_SESSION_NAMING", "true"}});
  }
  std::vector<std::string> stored_texts() {
    auto listed = sessions();
    EXPECT_EQ(listed.size(), 1u);
    if (listed.size() != 1) return {};
    auto full = (*session::SessionManager::create(root_.path() / "data")).get_session(listed[0].id, true, {});
    EXPECT_TRUE(full) << full.error().message();
    std::vector<std::string> texts;
    if (full && full->conversation)
      for (const auto& m : full->conversation->messages())
        if (!m.metadata.turn_context) texts.push_back(m.as_concat_text());
    return texts;
  }
  // The pid the session's turn lease names, or 0.
  std::int64_t lease_holder() {
    auto manager = session::SessionManager::create(root_.path() / "data");
    auto pool = manager->storage()->pool({});
    if (!pool) return 0;
    auto conn = pool->acquire({});
    if (!conn) return 0;
    auto select = (*conn)->prepare("SELECT holder_pid FROM session_turn_leases");
    if (!select || !select->step().value_or(false)) return 0;
    return select->column_int64(0);
  }
};

TEST_F(OneTurnPerSession, ASecondProcessIsRefusedWhileTheFirstRunsTheTurnAndStoresNothing) {
  ASSERT_EQ(run_turn("hello").status, 1) << "nothing to resume yet";
  ASSERT_EQ(nuvex({"run", "-t", "hello", "--no-profile", "-q"}, {{"NUVEX_DISABLE_SESSION_NAMING", "true"}}).status, 0);
  std::unique_ptr<HeldRun> first;
  answer_ = [&](const httplib::Request& req, httplib::Response&) {
    first->hold(req, "held turn");
    return false;
  };
  first = std::make_unique<HeldRun>([&] { return run_turn("held turn"); });
  ASSERT_TRUE(first->asked());

  const auto refused = run_turn("refused turn");
  EXPECT_EQ(refused.status, 1) << refused.out;
  EXPECT_NE(refused.err.find("session already has an active turn"), std::string::npos) << refused.err;
  const auto& held = first->finish();
  EXPECT_EQ(held.status, 0) << held.err;
  EXPECT_EQ(stored_texts(), (std::vector<std::string>{"hello", "Hello", "held turn", "Hello"}));

  // Given back at the end: the next run takes its turn.
  ASSERT_EQ(run_turn("next turn").status, 0);
  EXPECT_EQ(stored_texts(), (std::vector<std::string>{"hello", "Hello", "held turn", "Hello", "next turn", "Hello"}));
  EXPECT_EQ(lease_holder(), 0);
}

// Runs started together on one session mostly all find it free and race
// for its turn at their first write: each one refused there stores nothing
// and prints nothing but its error, and the session holds exactly the turns
// that ran, each prompt followed by its answer.
TEST_F(OneTurnPerSession, RunsStartedTogetherLeaveOnlyTheTurnsThatRan) {
  const testing::EnvList no_naming = {{"NUVEX_DISABLE_SESSION_NAMING", "true"}};
  ASSERT_EQ(nuvex({"run", "-q", "-n", "S", "-t", "start", "--no-profile"}, no_naming).status, 0);
  std::vector<std::string> expected = {"start", "Hello"};
  constexpr int kRuns = 6;
  int refused = 0;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<testing::NuvexRun> runs(kRuns);
    std::vector<std::thread> threads;
    auto prompt = [round](int i) { return "p" + std::to_string(round) + "." + std::to_string(i); };
    for (int i = 0; i < kRuns; ++i)
      threads.emplace_back([&, i] { runs[i] = nuvex({"run", "-q", "-n", "S", "-r", "-t", prompt(i)}, no_naming); });
    for (auto& thread : threads) thread.join();

    std::set<std::string> answered;
    for (int i = 0; i < kRuns; ++i) {
      const auto& run = runs[i];
      if (run.status == 0) {
        answered.insert(prompt(i));
        EXPECT_EQ(base::trim_white_space(run.out), "Hello") << run.err;
        continue;
      }
      ++refused;
      EXPECT_EQ(run.status, 1) << run.err;
      EXPECT_NE(run.err.find(session::kActiveTurnError), std::string::npos) << run.err;
      EXPECT_EQ(run.out, "") << run.err;
    }
    EXPECT_FALSE(answered.empty());

    const auto texts = stored_texts();
    ASSERT_GE(texts.size(), expected.size());
    ASSERT_EQ(std::vector<std::string>(texts.begin(), texts.begin() + static_cast<std::ptrdiff_t>(expected.size())),
              expected);
    ASSERT_EQ(texts.size(), expected.size() + 2 * answered.size()) << ::testing::PrintToString(
        std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(expected.size()), texts.end()));
    for (std::size_t k = expected.size(); k < texts.size(); k += 2) {
      EXPECT_EQ(answered.erase(texts[k]), 1u) << texts[k];
      EXPECT_EQ(texts[k + 1], "Hello");
    }
    expected = texts;
  }
  // The race was run: not every run found the session free of the others.
  EXPECT_GT(refused, 0);
}

// Interrupted while the provider waits out a rate limit, a run got no answer
// from the model: nothing of the model's is stored or printed.
TEST_F(OneTurnPerSession, AnInterruptDuringARetryAfterWaitStoresAndPrintsNoAnswer) {
  ASSERT_EQ(nuvex({"run", "-q", "-t", "start", "--no-profile"}, {{"NUVEX_DISABLE_SESSION_NAMING", "true"}}).status, 0);
  std::atomic<int> limited{0};
  answer_ = [&](const httplib::Request& req, httplib::Response& res) {
    if (req.body.find("wait for it") == std::string::npos) return false;
    ++limited;
    res.status = 429;
    res.set_header("Retry-After", "120");
    res.set_content(R"({"error":{"message":"slow down","type":"rate_limit"}})", "application/json");
    return true;
  };
  testing::NuvexRun run;
  std::thread running([&] { run = run_turn("wait for it"); });
  for (int i = 0; i < 1200 && (limited == 0 || lease_holder() == 0); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const std::int64_t holder = lease_holder();
  EXPECT_GT(holder, 0);
  // Well into the wait.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (holder > 0) ::kill(static_cast<pid_t>(holder), SIGINT);
  running.join();
  answer_ = nullptr;
  EXPECT_EQ(limited, 1);
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("Headless run interrupted"), std::string::npos) << run.err;
  EXPECT_EQ(base::trim_white_space(run.out), "") << run.err;
  // The prompt stays as the turn stored it; no answer follows it.
  EXPECT_EQ(stored_texts(), (std::vector<std::string>{"start", "Hello", "wait for it"}));
}

// The sessions database on a file system that fills up at the turn's first
// write (a small tmpfs in a mount namespace of the run's own): the run
// fails with the store's error and prints and stores no answer.
TEST_F(OneTurnPerSession, ADiskThatFillsAtTheFirstWriteStoresAndPrintsNoAnswer) {
  ASSERT_EQ(nuvex({"run", "-q", "-t", "start", "--no-profile"}, {{"NUVEX_DISABLE_SESSION_NAMING", "true"}}).status, 0);
  const fs::path data = root_.path() / "data";
  const fs::path kept = root_.path() / "kept";
  fs::rename(data, kept);
  fs::create_directory(data);
  std::uintmax_t used = 0;
  for (const auto& entry : fs::recursive_directory_iterator(kept))
    if (entry.is_regular_file()) used += (entry.file_size() + 4095) / 4096 * 4096;
  // Room for the run's small writes before its turn, not for its prompt; a
  // context window the prompt fits in, so that no compaction comes first.
  const fs::path prompt = root_.path() / "prompt.txt";
  std::string words;
  for (int i = 0; i < 400'000; ++i) words += "word ";
  fakes::write_file(prompt, words);
  n_ctx_ = 100'000'000;
  const std::string script = "mount -t tmpfs -o size=" + std::to_string(used / 1024 + 512) +
                             "k tmpfs \"$DATA\" 2>/dev/null || exit 77\n"
                             "cp -a \"$KEPT\"/. \"$DATA\"/ || exit 78\n"
                             "\"$NUVEX\" run -r -i \"$PROMPT\"; rc=$?\n"
                             "cp -a \"$DATA\"/. \"$KEPT\"/ || exit 78\n"
                             "exit $rc\n";
  testing::EnvList env = model_env();
  env.insert(env.end(), {{"NUVEX", NUVEX_BINARY},
                         {"DATA", data.native()},
                         {"KEPT", kept.native()},
                         {"PROMPT", prompt.native()},
                         {"NUVEX_DISABLE_SESSION_NAMING", "true"}});
  const auto run = testing::run_nuvex(root_.path(), {"-rm", "/bin/sh", "-c", script}, env, "unshare");
  n_ctx_ = -1;
  if (run.status == 77 || run.status == -1) GTEST_SKIP() << "no tmpfs in a mount namespace here: " << run.err;
  ASSERT_NE(run.status, 78) << run.err;
  fs::remove(data);
  fs::rename(kept, data);

  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("database or disk is full"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find("what would you like me to do"), std::string::npos) << run.out;
  EXPECT_EQ(stored_texts(), (std::vector<std::string>{"start", "Hello"}));
}

TEST_F(OneTurnPerSession, ATurnWhoseProcessWasKilledLeavesTheSessionFree) {
  ASSERT_EQ(nuvex({"run", "-t", "hello", "--no-profile", "-q"}, {{"NUVEX_DISABLE_SESSION_NAMING", "true"}}).status, 0);
  std::unique_ptr<HeldRun> first;
  answer_ = [&](const httplib::Request& req, httplib::Response&) {
    first->hold(req, "killed turn");
    return false;
  };
  first = std::make_unique<HeldRun>([&] { return run_turn("killed turn"); });
  ASSERT_TRUE(first->asked());
  const std::int64_t holder = lease_holder();
  ASSERT_GT(holder, 0);
  ASSERT_EQ(::kill(static_cast<pid_t>(holder), SIGKILL), 0);
  EXPECT_NE(first->finish().status, 0);
  EXPECT_EQ(lease_holder(), holder) << "a killed process gives nothing back";

  ASSERT_EQ(run_turn("after the kill").status, 0);
  EXPECT_EQ(stored_texts(), (std::vector<std::string>{"hello", "Hello", "killed turn", "after the kill", "Hello"}));
}

}  // namespace
}  // namespace nuvex::cli
