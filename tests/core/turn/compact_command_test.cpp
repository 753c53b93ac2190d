#include <gtest/gtest.h>

#include "commands_fixture.hpp"

namespace nuvex::turn {
namespace {

using conversation::Message;
using provider_types::ProviderError;

constexpr std::string_view kManual =
    "Your context was compacted at the user's request. The previous message contains a summary of the conversation "
    "so far.\nDo not mention that you read a summary or that conversation summarization occurred.\nJust continue the "
    "conversation naturally based on the summarized context.";

fakes::ScriptedProvider::Reply summary_reply(int round) {
  auto message = Message::assistant()
                     .with_id("msg_summary_" + std::to_string(round))
                     .with_text("Summary " + std::to_string(round));
  return std::vector<provider_types::MessageStreamItem>{provider_types::MessageStreamChunk{
      std::move(message), conversation::ProviderUsage("m", conversation::Usage{100, 20, 120, {}, {}})}};
}

class Compact : public testing_support::CommandTest {
 protected:
  Compact() {
    store(Message::user().with_text("first question"));
    store(Message::assistant().with_text("first answer"));
    store(Message::user().with_text("second question"));
  }
};

TEST_F(Compact, EveryAliasReplacesTheConversationAndRecordsTheSummaryCall) {
  int round = 0;
  for (const char* text : {"/compact extra words", "  /summarize ", "Please compact this conversation"}) {
    SCOPED_TRACE(text);
    provider->replies = {summary_reply(++round)};
    const auto before = stored(session.id);

    const Message done = reply(text);
    EXPECT_TRUE(user_only(done));
    EXPECT_EQ(done.as_concat_text(), "Compaction complete");

    // Everything before is kept for the user only; the model sees the
    // summary with the manual note and nothing of the latest question.
    const auto messages = stored_messages();
    ASSERT_EQ(messages.size(), 3u + round);
    EXPECT_EQ(messages.back().as_concat_text(), "Summary " + std::to_string(round) + "\n" + std::string(kManual));
    EXPECT_TRUE(messages.back().metadata.agent_visible);
    EXPECT_FALSE(messages.back().metadata.user_visible);
    for (std::size_t i = 0; i + 1 < messages.size(); ++i) EXPECT_FALSE(messages[i].metadata.agent_visible) << i;

    const auto after = stored(session.id);
    ASSERT_TRUE(after.usage.total_tokens);
    EXPECT_GT(*after.usage.total_tokens, 0);
    EXPECT_EQ(after.usage.input_tokens, after.usage.total_tokens);
    EXPECT_FALSE(after.usage.output_tokens);
    EXPECT_EQ(after.accumulated_usage.total_tokens.value_or(0),
              before.accumulated_usage.total_tokens.value_or(0) + 120);
  }
  const auto calls = provider->calls();
  ASSERT_EQ(calls.size(), 3u);
  ASSERT_FALSE(calls[0].messages.empty());
  EXPECT_EQ(calls[0].messages.back().as_concat_text(),
            "Please summarize the conversation history provided in the system prompt.");
  EXPECT_EQ(calls[0].model_config.model_name, "gpt-4o");
}

TEST_F(Compact, RefusedForAProviderThatKeepsItsOwnContext) {
  provider->own_context = true;
  EXPECT_EQ(error_of("/compact"),
            "/compact is not available for provider 'scripted' because it manages its own conversation context");
  EXPECT_TRUE(provider->calls().empty());
  EXPECT_EQ(stored_messages().size(), 3u);
}

TEST_F(Compact, FailedSummaryLeavesTheSessionAsItWas) {
  provider->replies = {fakes::ScriptedProvider::Reply(std::unexpected(ProviderError::server_error("boom")))};
  const auto before = stored_messages();
  EXPECT_NE(error_of("/compact").find("boom"), std::string::npos);
  EXPECT_EQ(stored_messages(), before);
  EXPECT_FALSE(stored(session.id).accumulated_usage.total_tokens);

  agent->provider_slot()->set(nullptr);
  EXPECT_EQ(error_of("/compact"), "Provider not set");
}

}  // namespace
}  // namespace nuvex::turn
