#include <gtest/gtest.h>

#include "core/turn/persistence.hpp"
#include "persist_fixture.hpp"

namespace nuvex::turn::testing_support {
namespace {

using conversation::Conversation;
using conversation::Message;
using conversation::MessageMetadata;

bool has_generated_id(const Message& m) {
  return m.id && m.id->size() == 40 && m.id->starts_with("msg_") && (*m.id)[18] == '4';
}

Message turn_context(std::string_view text) {
  MessageMetadata metadata;
  metadata.user_visible = false;
  metadata.turn_context = true;
  return Message::user().with_text(text).with_metadata(metadata);
}

// A text block shown to one side only.
mcp::TextContent text_for(std::string text, mcp::Role audience) {
  mcp::TextContent block;
  block.text = std::move(text);
  block.annotations.emplace().audience = std::vector{audience};
  return block;
}

using PersistenceTest = PersistTest;

TEST_F(PersistenceTest, StoredAndPushedMessagesGetAnIdAndKeepOneTheyHave) {
  auto s = new_session();
  Conversation conversation;
  auto generated = persist_and_push_message_with_id(conversation, *sessions, s.id, Message::user().with_text("hi"));
  ASSERT_TRUE(generated) << generated.error().full_message();
  EXPECT_TRUE(has_generated_id(*generated)) << generated->id.value_or("<none>");
  auto own = persist_and_push_message_with_id(conversation, *sessions, s.id,
                                              Message::assistant().with_text("hello").with_id("msg_own"));
  ASSERT_TRUE(own);
  EXPECT_EQ(own->id, "msg_own");

  EXPECT_EQ(conversation.messages(), (std::vector<Message>{*generated, *own}));
  auto stored = stored_messages(s.id);
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].id, generated->id);
  EXPECT_EQ(stored[1].id, "msg_own");
}

TEST_F(PersistenceTest, AFailedStoreLeavesTheConversationUnchanged) {
  auto s = new_session();
  Conversation conversation;
  EXPECT_FALSE(
      persist_and_push_message_with_id(conversation, *sessions, s.id, Message::user().with_text("hi"), cancelled()));
  EXPECT_FALSE(
      persist_turn_context_if_changed(turn_context("<turn-context>"), conversation, *sessions, s.id, cancelled()));
  EXPECT_TRUE(conversation.empty());
  EXPECT_TRUE(stored_messages(s.id).empty());
}

TEST(PushMessageWithIdTest, PushesWithoutStoringAndMergesChunksOfOneId) {
  Conversation conversation;
  auto first = push_message_with_id(conversation, Message::assistant().with_text("Hel"));
  ASSERT_TRUE(has_generated_id(first));
  push_message_with_id(conversation, Message::assistant().with_text("lo").with_id(*first.id));
  ASSERT_EQ(conversation.size(), 1u);
  EXPECT_EQ(conversation.messages()[0].as_concat_text(), "Hello");
}

TEST_F(PersistenceTest, TheTurnContextIsStoredOnlyWhenItsTextChanged) {
  auto s = new_session();
  Conversation conversation;
  auto store = [&](Message m) {
    auto done = persist_turn_context_if_changed(std::move(m), conversation, *sessions, s.id);
    ASSERT_TRUE(done) << done.error().full_message();
  };
  store(turn_context("block A"));
  push_message_with_id(conversation, Message::user().with_text("question"));
  push_message_with_id(conversation, Message::assistant().with_text("answer"));

  // Same text behind later messages; same text with other metadata.
  store(turn_context("block A"));
  auto other_metadata = turn_context("block A");
  other_metadata.metadata.steer = true;
  store(other_metadata);
  EXPECT_TRUE(persist_turn_context_if_changed(std::nullopt, conversation, *sessions, s.id));
  EXPECT_EQ(conversation.size(), 3u);
  EXPECT_EQ(stored_messages(s.id).size(), 1u);

  store(turn_context("block B"));
  ASSERT_EQ(conversation.size(), 4u);
  EXPECT_EQ(conversation.messages().back().as_concat_text(), "block B");
  EXPECT_TRUE(has_generated_id(conversation.messages().back()));

  // Compared with the newest block only, not with any earlier one.
  store(turn_context("block A"));
  EXPECT_EQ(conversation.size(), 5u);
  auto stored = stored_messages(s.id);
  ASSERT_EQ(stored.size(), 3u);
  EXPECT_TRUE(stored[2].metadata.turn_context);
  EXPECT_FALSE(stored[2].metadata.user_visible);
}

conversation::ProviderUsage call_usage() {
  conversation::ProviderUsage usage("m", conversation::Usage{.input_tokens = 10,
                                                             .output_tokens = 5,
                                                             .total_tokens = 15,
                                                             .cache_read_input_tokens = 3,
                                                             .cache_write_input_tokens = 2});
  usage.cost = 0.125;
  usage.cost_source = conversation::CostSource::Estimated;
  usage.stats = conversation::ProviderStats{.time_to_first_token_ms = 40, .generation_duration_ms = 900};
  return usage;
}

TEST(AttachTurnUsageTest, FillsEveryFieldFromTheCallsUsage) {
  Conversation messages({Message::assistant().with_text("answer").with_id("a")});
  auto attached = attach_turn_usage(messages, call_usage(), std::string("a"));
  conversation::MessageUsage expected{.input_tokens = 10,
                                      .output_tokens = 5,
                                      .total_tokens = 15,
                                      .cache_read_tokens = 3,
                                      .cache_write_tokens = 2,
                                      .cost = 0.125,
                                      .cost_source = conversation::CostSource::Estimated,
                                      .elapsed_ms = 900,
                                      .time_to_first_token_ms = 40,
                                      .is_compaction = false};
  ASSERT_TRUE(attached);
  EXPECT_EQ(attached->first, "a");
  EXPECT_EQ(attached->second, expected);
  EXPECT_EQ(messages.messages()[0].metadata.usage, expected);
}

TEST(AttachTurnUsageTest, ChoosesTheAnswerTheCallProduced) {
  auto assistant = [](const char* id) { return Message::assistant().with_text(id).with_id(id); };
  auto user = [](const char* id) { return Message::user().with_text(id).with_id(id); };
  auto hidden = Message::assistant().with_content(text_for("thinking aloud", mcp::Role::Assistant)).with_id("hidden");

  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::optional<std::string> id;
    std::optional<std::string> target;  // the message that carries the usage
    bool event;
  };
  const std::vector<Case> cases = {
      {"by id, not the last", {assistant("a"), assistant("b"), user("u")}, "a", "a", true},
      {"unknown id: last assistant", {assistant("a"), assistant("b"), user("u")}, "x", "b", true},
      {"no id: last assistant", {assistant("a"), user("u")}, std::nullopt, "a", true},
      {"only user messages", {user("u"), user("v")}, "u", std::nullopt, false},
      {"empty list", {}, "a", std::nullopt, false},
      // The usage stays on a message with nothing for the user; no event for it.
      {"nothing for the user", {hidden}, "hidden", "hidden", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Conversation messages(c.messages);
    auto attached = attach_turn_usage(messages, call_usage(), c.id);
    EXPECT_EQ(attached.has_value(), c.event);
    if (attached) {
      EXPECT_EQ(attached->first, c.target);
    }
    for (const auto& m : messages) EXPECT_EQ(m.metadata.usage.has_value(), m.id == c.target) << *m.id;
  }
}

TEST(AttachTurnUsageTest, ReplacesAnEarlierUsage) {
  auto answer = Message::assistant().with_text("answer").with_id("a");
  auto& earlier = answer.metadata.usage.emplace();
  earlier.input_tokens = 1;
  earlier.is_compaction = true;
  Conversation messages({answer});
  attach_turn_usage(messages, call_usage(), std::nullopt);
  EXPECT_EQ(messages.messages()[0].metadata.usage->input_tokens, 10);
  EXPECT_FALSE(messages.messages()[0].metadata.usage->is_compaction);
}

TEST(MessageProjectionTest, EventsAndTextsSeeOnlyTheirAudiencesContent) {
  auto message = Message::assistant()
                     .with_text("both")
                     .with_content(text_for("for the user", mcp::Role::User))
                     .with_content(text_for("for the model", mcp::Role::Assistant));

  EXPECT_EQ(agent_visible_message_text(message), "both\nfor the model");
  EXPECT_EQ(project_message_for_user_event(message).as_concat_text(), "both\nfor the user");

  auto event = ensure_message_event_id(turn_types::MessageEvent{message});
  EXPECT_TRUE(has_generated_id(std::get<turn_types::MessageEvent>(event).message));
  auto kept = ensure_message_event_id(turn_types::MessageEvent{Message(message).with_id("msg_1")});
  EXPECT_EQ(std::get<turn_types::MessageEvent>(kept).message.id, "msg_1");
  auto other = ensure_message_event_id(turn_types::UsageUpdate{call_usage()});
  EXPECT_EQ(std::get<turn_types::UsageUpdate>(other).usage.cost, 0.125);
}

}  // namespace
}  // namespace nuvex::turn::testing_support
