// `nuvex run` as a whole process: the built binary against a loopback
// OpenAI-compatible server, with its sessions read back from sessions.db.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "cli/session/e2e/loopback_model.hpp"
#include "fakes/scripted_openai_server.hpp"

namespace nuvex::cli {
namespace {

namespace fs = std::filesystem;

class RunCommand : public LoopbackModel {};

TEST_F(RunCommand, TextRunStoresTheExchangeAndResumeContinuesIt) {
  auto first = nuvex({"run", "-t", "hello", "--no-profile"});
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.out.find("Hello"), std::string::npos) << first.out;
  // The banner names the new session.
  EXPECT_NE(first.out.find("new session"), std::string::npos);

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
// status 1, an error document or event, and nothing stored as if the model
// had said it.
TEST_F(RunCommand, TurnsThatEndWithoutAnAnswerFailInEveryOutputForm) {
  struct Case {
    std::string name;
    std::function<bool(const httplib::Request&, httplib::Response&)> answer;
    std::string error_start;
  };
  const std::vector<Case> cases = {
      {"a context overflow whose compaction fails",
       [](const httplib::Request& req, httplib::Response& res) {
         if (req.body.find("Please summarize the conversation history") != std::string::npos) {
           res.status = 500;
           res.set_content(R"({"error":{"message":"summary service down"}})", "application/json");
         } else {
           res.status = 400;
           res.set_content(R"({"error":{"code":"context_length_exceeded","message":"This request is too long."}})",
                           "application/json");
         }
         return true;
       },
       "Ran into this error trying to compact: "},
      {"a gateway answering 200 with an HTML page",
       [](const httplib::Request&, httplib::Response& res) {
         res.set_content("<html><body>Bad gateway</body></html>", "text/html");
         return true;
       },
       "The model returned an empty response."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer_ = c.answer;
    const testing::EnvList env = {{"NUVEX_PROVIDER_SKIP_BACKOFF", "true"}};
    const auto before = sessions().size();

    auto text = nuvex({"run", "-t", "hello", "--no-profile", "-q"}, env);
    EXPECT_EQ(text.status, 1) << text.out << text.err;
    EXPECT_NE(text.err.find("Error: " + c.error_start), std::string::npos) << text.err;

    auto json = nuvex({"run", "-t", "hello", "--no-profile", "--output-format", "json"}, env);
    EXPECT_EQ(json.status, 1) << json.err;
    const auto doc = base::Json::parse(json.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << json.out;
    EXPECT_EQ(doc["metadata"]["status"], "error");

    auto stream = nuvex({"run", "-t", "hello", "--no-profile", "--output-format", "stream-json"}, env);
    EXPECT_EQ(stream.status, 1) << stream.err;
    const auto lines = json_lines(stream.out);
    ASSERT_FALSE(lines.empty()) << stream.out;
    EXPECT_EQ(lines.back()["type"], "error");
    EXPECT_TRUE(lines.back()["error"].get<std::string>().starts_with(c.error_start)) << stream.out;

    // Each run stored the user's message and no answer.
    const auto stored = sessions();
    ASSERT_EQ(stored.size(), before + 3);
    for (const auto& session : stored) {
      if (session.message_count > 0) {
        EXPECT_EQ(session.message_count, 1u) << session.id;
      }
    }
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
    int summaries;  // a window smaller than "hello" compacts before the answer
  };
  for (const Case c : {Case{1'000'000, 0}, Case{5, 1}}) {
    n_ctx_ = c.n_ctx;
    model_lists_ = 0;
    summaries_ = 0;
    auto run = nuvex({"run", "-t", "hello", "--no-profile", "-q"});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(model_lists_, 1) << c.n_ctx;
    EXPECT_EQ(summaries_, c.summaries) << c.n_ctx;
  }
}

}  // namespace
}  // namespace nuvex::cli
