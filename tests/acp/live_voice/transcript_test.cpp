#include "acp/live_voice/transcript.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/utf8.hpp"
#include "core/agents/agent_fixture.hpp"

namespace nuvex::acp::live_voice {
namespace {

using conversation::Message;
using conversation::Role;

std::string text_of(const Message& m) {
  std::string out;
  for (const auto& block : m.content)
    if (const auto* t = block.as<mcp::TextContent>()) out += t->text;
  return out;
}

TEST(LiveTranscriptTest, PiecesOfOneSpeakerShareAMessageAndEachDeltaCarriesOnlyTheNewText) {
  LiveTranscript t;
  auto first = t.append(Role::User, "please ", 100);
  auto second = t.append(Role::User, "list the files", 200);
  EXPECT_FALSE(t.append(Role::User, "", 250));
  auto reply = t.append(Role::Assistant, "On it.", 300);
  ASSERT_TRUE(first && second && reply);

  EXPECT_TRUE(first->id->starts_with("msg_live_"));
  EXPECT_EQ(first->id, second->id);
  EXPECT_NE(first->id, reply->id);
  EXPECT_EQ(text_of(*second), "list the files");
  EXPECT_FALSE(second->metadata.agent_visible);
  EXPECT_TRUE(second->metadata.user_visible);

  ASSERT_EQ(t.messages().size(), 1u);
  EXPECT_EQ(text_of(t.messages()[0]), "please list the files");
  EXPECT_EQ(t.messages()[0].role, Role::User);
  ASSERT_TRUE(t.current());
  EXPECT_EQ(t.current()->role, Role::Assistant);
  EXPECT_EQ(t.entries().size(), 3u);  // the empty piece is not kept
}

TEST(LiveTranscriptTest, DelegationContextLabelsSpeakersAndKnowsStaleAndMissingRequests) {
  LiveTranscript t;
  EXPECT_EQ(t.context_for_delegation(10).error(), ContextForDelegationError::NoRequest);
  t.append(Role::User, "  hello", 100);
  t.append(Role::User, " there", 200);
  t.append(Role::Assistant, "  Hi!", 300);
  t.append(Role::User, "later", 5000);
  EXPECT_EQ(*t.context_for_delegation(300), "Live conversation context:\nUser: hello there\nVoice assistant: Hi!");

  t.mark_delegated(4000);
  EXPECT_EQ(t.delegated_through(), 4000u);
  EXPECT_EQ(t.context_for_delegation(3999).error(), ContextForDelegationError::Stale);
  EXPECT_EQ(t.context_for_delegation(4500).error(), ContextForDelegationError::NoRequest);
  EXPECT_EQ(*t.context_for_delegation(5000), "Live conversation context:\nUser: later");

  LiveTranscript blank;
  blank.append(Role::User, "   ", 10);
  blank.append(Role::Assistant, "Sorry?", 20);
  EXPECT_EQ(blank.context_for_delegation(20).error(), ContextForDelegationError::NoRequest);
}

class LiveTranscriptSaveTest : public agents::testing_support::AgentTest {};

TEST_F(LiveTranscriptSaveTest, TheEndSaveStoresTheMessagesThenAnAgentOnlyContextOnce) {
  auto session = new_session();
  LiveTranscript t;
  t.append(Role::User, "list the files", 100);
  t.append(Role::Assistant, "Sure.", 200);
  ASSERT_TRUE(save_transcript_and_context_waiting_for_main_agent(*sessions, session.id, t));
  EXPECT_TRUE(t.messages().empty());
  EXPECT_TRUE(t.entries().empty());
  // Nothing is left, so a second save stores nothing more.
  ASSERT_TRUE(save_transcript_and_context_waiting_for_main_agent(*sessions, session.id, t));

  auto stored = sessions->get_session(session.id, true, {});
  ASSERT_TRUE(stored && stored->conversation);
  const auto& messages = stored->conversation->messages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(text_of(messages[0]), "list the files");
  EXPECT_FALSE(messages[0].metadata.agent_visible);
  EXPECT_EQ(messages[1].role, Role::Assistant);
  EXPECT_TRUE(messages[2].id->starts_with("msg_live_context_"));
  EXPECT_EQ(text_of(messages[2]), "Live conversation context:\nUser: list the files\nVoice assistant: Sure.");
  EXPECT_FALSE(messages[2].metadata.user_visible);
  EXPECT_TRUE(messages[2].metadata.agent_visible);
}

TEST_F(LiveTranscriptSaveTest, WithNoPiecesLeftOnlyTheMessagesAreStoredAndAFailedSaveKeepsThem) {
  auto session = new_session();
  LiveTranscript t;
  t.append(Role::User, "hello", 100);
  t.mark_delegated(100);
  // A session that does not exist refuses the message, which is kept.
  t.finish_current();
  EXPECT_FALSE(save_raw_transcript_entries(*sessions, "no-such-session", t));
  EXPECT_EQ(t.messages().size(), 1u);
  ASSERT_TRUE(save_transcript_and_context_waiting_for_main_agent(*sessions, session.id, t));
  auto stored = sessions->get_session(session.id, true, {});
  ASSERT_TRUE(stored && stored->conversation);
  ASSERT_EQ(stored->conversation->messages().size(), 1u);
  EXPECT_EQ(text_of(stored->conversation->messages()[0]), "hello");
}

TEST(BoundDelegationUpdateTest, LongTextsAreCutToFitWithTheSuffixAndNeverInsideACharacter) {
  // Each " word" is one o200k token, so the limit is met exactly.
  std::string exact = "word";
  while (live_voice_token_count(exact) < kDelegationUpdateTokenLimit) exact += " word";
  ASSERT_EQ(live_voice_token_count(exact), kDelegationUpdateTokenLimit);
  EXPECT_EQ(bound_delegation_update(exact), exact);
  const std::string over = bound_delegation_update(exact + " word");
  EXPECT_TRUE(over.ends_with(kDelegationUpdateSuffix));
  EXPECT_LE(live_voice_token_count(over), kDelegationUpdateTokenLimit);

  for (const std::string& piece : {std::string(" word"), std::string(" ünïcödé ✓")}) {
    SCOPED_TRACE(piece);
    std::string text;
    for (int i = 0; i < 2000; ++i) text += piece;
    const std::string cut = bound_delegation_update(text);
    EXPECT_LE(live_voice_token_count(cut), kDelegationUpdateTokenLimit);
    ASSERT_TRUE(cut.ends_with(kDelegationUpdateSuffix));
    const std::string body = cut.substr(0, cut.size() - kDelegationUpdateSuffix.size());
    EXPECT_TRUE(text.starts_with(body));
    EXPECT_FALSE(body.ends_with(' '));
    // Most of the budget is used.
    EXPECT_GT(live_voice_token_count(cut), kDelegationUpdateTokenLimit - 20);
    EXPECT_TRUE(base::is_valid_utf8(cut));
  }
}

}  // namespace
}  // namespace nuvex::acp::live_voice
