#include "providers/gemini_cli.hpp"

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "providers/cli_agent_fixture.hpp"
#include "providers/cli_child.hpp"

namespace nuvex::providers {
namespace {

namespace step = fakes::cli_step;
using conversation::Message;
using provider_types::ProviderError;
using testing::CliJson;

CliJson init(const std::string& id) { return {{"type", "init"}, {"session_id", id}}; }
CliJson text(const std::string& content) { return {{"type", "message"}, {"role", "assistant"}, {"content", content}}; }
CliJson result() { return {{"type", "result"}, {"stats", {{"input_tokens", 10}, {"output_tokens", 5}}}}; }

class GeminiCliTest : public testing::CliAgentTest {
 protected:
  std::shared_ptr<provider_types::Provider> make() const {
    auto provider = GeminiCliProvider::from_env({}, std::nullopt);
    EXPECT_TRUE(provider.has_value()) << (provider ? "" : provider.error().message());
    return provider ? *provider : nullptr;
  }
};

TEST_F(GeminiCliTest, StartsAProgramSessionThenResumesItWithTheNewestMessageOnly) {
  script("gemini", {step::json(init("gs-1")), step::json(text("po")), step::json(text("ng")), step::json(result()),
                    step::write("never read")});
  auto provider = make();
  std::vector<Message> conversation = {Message::user().with_text("hi")};
  auto stream = session_context::with_session_id("session-1", [&] {
    return provider->stream(provider_types::ModelConfig("gemini-2.5-pro"), "Be brief.", conversation, {}, {});
  });
  ASSERT_TRUE(stream) << stream.error().display();
  std::vector<Message> pieces;
  std::optional<conversation::ProviderUsage> usage;
  while (auto item = stream->next()) {
    ASSERT_TRUE(item->has_value()) << item->error().display();
    if ((*item)->first) pieces.push_back(*(*item)->first);
    if ((*item)->second) usage = (*item)->second;
  }
  ASSERT_EQ(pieces.size(), 2u);
  EXPECT_EQ(pieces[0].id, pieces[1].id);
  EXPECT_EQ(pieces[0].created, pieces[1].created);
  EXPECT_EQ(pieces[0].as_concat_text() + pieces[1].as_concat_text(), "pong");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->usage.total_tokens, 15);

  conversation.push_back(Message::assistant().with_text("pong"));
  conversation.push_back(Message::user().with_text("again"));
  script("gemini", {step::json(init("gs-2")), step::json(text("ok")), step::json(result())});
  ASSERT_TRUE(ask(*provider, "gemini-2.5-flash", "Be brief.", conversation));

  const auto first = agents.wait_run(0);
  EXPECT_EQ(argv_of(first),
            (std::vector<std::string>{"-m", "gemini-2.5-pro", "--output-format", "stream-json", "--yolo"}));
  EXPECT_EQ(first["stdin"], "Be brief.\n\nhi");
  const auto second = agents.wait_run(1);
  EXPECT_EQ(argv_of(second), (std::vector<std::string>{"-m", "gemini-2.5-flash", "-r", "gs-1", "--output-format",
                                                       "stream-json", "--yolo"}));
  EXPECT_EQ(second["stdin"], "again");
}

TEST_F(GeminiCliTest, AFreshProgramSessionGetsTheEarlierConversation) {
  script("gemini", {step::json(text("ok")), step::json(result())});
  ASSERT_TRUE(ask(*make(), "gemini-2.5-pro", "",
                  {Message::user().with_text("first"), Message::assistant().with_text("reply"),
                   Message::user().with_text("second")}));
  EXPECT_EQ(agents.wait_run(0)["stdin"], "Conversation so far:\nHuman: first\nAssistant: reply\n\nsecond");
}

TEST_F(GeminiCliTest, EndsWithTheErrorOfAFailedRun) {
  struct Case {
    const char* name;
    std::vector<CliJson> steps;
    int exit_code;
    ProviderError error;
  };
  const std::vector<Case> cases = {
      {"exit 2, blank standard error",
       {step::json(text("part"))},
       2,
       ProviderError::request_failed("Gemini CLI command failed (exit code Some(2))")},
      // The pause lets the standard error drain take the text before the
      // program is gone; the error is read once the program has exited.
      {"exit 2 with a message on standard error",
       {step::stderr_flood(4), step::sleep_ms(100)},
       2,
       ProviderError::request_failed("Gemini CLI command failed (exit code Some(2): eeee)")},
      {"an error event",
       {step::json({{"type", "error"}, {"error", "quota exhausted"}})},
       0,
       ProviderError::request_failed("Gemini CLI error: quota exhausted")},
      {"a line over 16 MiB",
       {step::long_line(cli::kMaxLine + 1)},
       0,
       ProviderError::request_failed("Failed to read streaming output: line exceeds 16 MiB")},
  };
  auto provider = make();
  for (const auto& c : cases) {
    script("gemini", c.steps, c.exit_code);
    auto reply = ask(*provider, "gemini-2.5-pro", "", {Message::user().with_text("hi")});
    ASSERT_FALSE(reply) << c.name;
    EXPECT_EQ(reply.error(), c.error) << c.name << ": " << reply.error().display();
  }
}

TEST_F(GeminiCliTest, DroppingTheStreamEndsTheProgramAndWhatItStarted) {
  script("gemini", {step::grandchild(), step::json(text("partial")), step::hang()});
  auto provider = make();
  {
    auto stream =
        provider->stream(provider_types::ModelConfig("gemini-2.5-pro"), "", {Message::user().with_text("hi")}, {}, {});
    ASSERT_TRUE(stream) << stream.error().display();
    auto first = stream->next();
    ASSERT_TRUE(first && first->has_value());
  }
  const pid_t group = agents.wait_run(0)["pgid"];
  for (int i = 0; i < 500 && ::kill(-group, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_NE(::kill(-group, 0), 0) << "the program's group outlived the dropped stream";
}

}  // namespace
}  // namespace nuvex::providers
