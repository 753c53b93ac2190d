// The pure readings and rewrites of a conversation that the engine's
// operations and its inference step share.

#include <gtest/gtest.h>

#include "agent_engine/inference.hpp"
#include "agent_engine/machine.hpp"
#include "agent_engine/operation.hpp"
#include "provider_types/provider_error.hpp"

namespace nuvex::agent_engine {
namespace {

using conversation::EffectiveRole;

Message user(std::string text, std::string id = "") {
  Message m = Message::user().with_text(text);
  if (!id.empty()) m.id = id;
  return m;
}
Message hidden_user(std::string text) {
  Message m = user(std::move(text));
  m.metadata.user_visible = false;
  return m;
}
Message assistant(std::string text) { return Message::assistant().with_text(text); }
Message call(std::string id, std::optional<base::Json> metadata = std::nullopt) {
  mcp::CallToolRequestParams params;
  params.name = "shell";
  return Message::assistant().with_tool_request_with_metadata(std::move(id), params, std::move(metadata), std::nullopt);
}
Message result(std::string id) {
  Message m = Message::user();
  m.add_tool_response_with_metadata(std::move(id), mcp::CallToolResult{}, std::nullopt);
  return m;
}
Message confirmation_answer(std::string id) {
  return Message::user().with_content(conversation::ActionRequired{
      conversation::ToolConfirmationResponseAction{std::move(id), conversation::Permission::AllowOnce}});
}
Message provider_error() { return Message::from_provider_error(provider_types::ProviderError::server_error("x")); }

TEST(MessagesSinceKickoff, StartsAtTheLastShownUserMessageThatAnswersNothing) {
  struct Case {
    const char* name;
    std::vector<Message> messages;
    std::optional<std::size_t> index;
  };
  Message results_with_text = result("t1").with_text("and a note");
  auto noted = [](bool continues) {
    Message m = user("reminder");
    m.metadata.set_operation_note("some_op", operation::CONTINUES_TURN_NOTE, base::Json(continues));
    return m;
  };
  const std::vector<Case> cases = {
      {"plain prompt", {user("a"), assistant("b"), user("c")}, 2},
      {"only a hidden user message", {hidden_user("a"), assistant("b")}, std::nullopt},
      {"tool results are no kickoff, even with text", {user("a"), call("t1"), results_with_text}, 0},
      {"a confirmation answer is no kickoff", {user("a"), call("t1"), confirmation_answer("t1")}, 0},
      {"a message that continues the turn is no kickoff", {user("a"), assistant("b"), noted(true)}, 0},
      {"a note saying false does not count", {user("a"), assistant("b"), noted(false)}, 2},
      {"empty", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    Conversation conversation(c.messages);
    auto index = operation::kickoff_index(conversation);
    auto since = operation::messages_since_kickoff(conversation);
    if (!c.index) {
      ASSERT_FALSE(index) << c.name;
      ASSERT_FALSE(since) << c.name;
      EXPECT_EQ(since.error().full_message(), "state machine conversation has no kickoff message") << c.name;
      continue;
    }
    ASSERT_TRUE(index) << c.name;
    EXPECT_EQ(*index, *c.index) << c.name;
    EXPECT_EQ(since->size(), c.messages.size() - *c.index) << c.name;
  }
}

TEST(LastEffectiveRole, NamesTheToolRoleAndFailsOnNothing) {
  EXPECT_EQ(*operation::last_effective_role(std::vector{user("a"), call("t1"), result("t1")}), EffectiveRole::Tool);
  EXPECT_EQ(*operation::last_effective_role(std::vector{assistant("a")}), EffectiveRole::Assistant);
  auto none = operation::last_effective_role({});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().full_message(), "cannot determine the role of an empty conversation");
}

TEST(EndsTurn, OnlyAPlainAssistantMessageEndsTheTurn) {
  struct Case {
    const char* name;
    std::vector<Message> messages;
    bool expected;
  };
  Message asks = Message::assistant().with_content(conversation::ActionRequired{
      conversation::ToolConfirmationAction{"t1", "shell", base::Json::object(), std::nullopt}});
  const std::vector<Case> cases = {
      {"empty list", {}, false},
      {"text", {assistant("done")}, true},
      {"thinking only", {Message::assistant().with_thinking("hm", "sig")}, true},
      {"no content", {Message::assistant()}, true},
      {"tool request", {call("t1")}, false},
      {"asks for an action", {asks}, false},
      {"error", {provider_error()}, false},
      {"user last", {assistant("a"), user("b")}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(operation::ends_turn(c.messages), c.expected) << c.name;
}

TEST(MessagesForProvider, DropsUnansweredRequestsOfEarlierTurnsOnly) {
  Message note = user("for the user only");
  note.metadata.agent_visible = false;
  Conversation c(
      {user("old"), call("old-open"), call("old-done"), result("old-done"), note, user("new"), call("new-open")});
  auto sent = inference::messages_for_provider(c, 2, false);
  // "old-open" lost its only block; the note is not for the model.
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[1].get_tool_request_ids(), std::set<std::string>{"old-done"});
  EXPECT_EQ(sent[4].get_tool_request_ids(), std::set<std::string>{"new-open"});
  auto with_empty = inference::messages_for_provider(c, 2, true);
  ASSERT_EQ(with_empty.size(), 6u);
  EXPECT_TRUE(with_empty[1].content.empty());
}

TEST(ShouldInfer, AfterAPromptOrToolResultsButNeverAfterTheModelsOwnReply) {
  struct Case {
    const char* name;
    std::vector<Message> messages;
    bool expected;
  };
  Message hidden_empty = Message::assistant();
  hidden_empty.metadata.user_visible = false;
  const std::vector<Case> cases = {
      {"after a prompt", {user("a")}, true},
      {"after a reply", {user("a"), assistant("b")}, false},
      {"after tool results", {user("a"), call("t1"), result("t1")}, true},
      {"after the hidden empty reply", {user("a"), call("t1"), result("t1"), hidden_empty}, false},
      {"nothing for the model", {}, false},
  };
  for (const auto& c : cases) {
    Conversation conversation(c.messages);
    EXPECT_EQ(inference::should_infer(conversation, conversation.size()), c.expected) << c.name;
  }
  // An unanswered request of an earlier turn is no content of its own.
  Message for_user_only = assistant("shown only");
  for_user_only.metadata.agent_visible = false;
  Conversation stale({user("a"), call("t1"), for_user_only});
  EXPECT_FALSE(inference::should_infer(stale, 1));
  EXPECT_EQ(inference::should_infer(stale, 2), false);
  Conversation stale_prompt(
      {user("a"), Message::user().with_tool_request("t1", mcp::CallToolRequestParams{}), for_user_only});
  EXPECT_FALSE(inference::should_infer(stale_prompt, 1));
  EXPECT_TRUE(inference::should_infer(stale_prompt, 2));
}

TEST(IsEmptyResponse, BlankTextAndUnsignedBlankThinkingOnly) {
  struct Case {
    const char* name;
    Message message;
    bool expected;
  };
  const std::vector<Case> cases = {
      {"no blocks", Message::assistant(), true},
      {"blank text", Message::assistant().with_text(" \n\t"), true},
      {"text", Message::assistant().with_text(" x "), false},
      {"blank unsigned thinking", Message::assistant().with_thinking("  ", ""), true},
      {"blank signed thinking", Message::assistant().with_thinking("", "sig"), false},
      {"redacted thinking", Message::assistant().with_redacted_thinking("r"), false},
      {"tool request", call("t1"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(inference::is_empty_response(c.message), c.expected) << c.name;
}

TEST(CancellationResponse, AnswersEachOpenRequestOnceWithItsMetadata) {
  const base::Json meta = {{"k", "v"}};
  std::vector<Message> turn = {user("a"), call("t1", meta), call("t2"), result("t2")};
  std::vector<Message> response = {call("t1"), call("t3")};
  auto closing = inference::cancellation_response(turn, response);
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->role, conversation::Role::User);
  ASSERT_EQ(closing->content.size(), 2u);
  const auto* first = closing->content[0].as<conversation::ToolResponse>();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id, "t1");
  EXPECT_EQ(first->metadata, meta);
  ASSERT_FALSE(first->tool_result);
  EXPECT_EQ(first->tool_result.error().message, "Tool call was cancelled before execution");
  EXPECT_EQ(closing->content[1].as<conversation::ToolResponse>()->id, "t3");

  std::vector<Message> all_answered = {user("a"), call("t1"), result("t1")};
  EXPECT_FALSE(inference::cancellation_response(all_answered, {}));
}

TEST(LatestProviderSessionId, OnlyTheLastRecordCounts) {
  auto with_record = [](std::string provider, std::optional<std::string> id) {
    Message m = assistant("x");
    m.metadata.inference = conversation::InferenceMetadata{std::move(provider), "m", std::nullopt, std::move(id)};
    return m;
  };
  std::vector<Message> other_last = {with_record("mine", "ps-1"), with_record("other", "ps-2"), user("u")};
  EXPECT_EQ(inference::latest_provider_session_id(other_last, "mine"), std::nullopt);
  EXPECT_EQ(inference::latest_provider_session_id(other_last, "other"), "ps-2");
  std::vector<Message> no_id = {with_record("mine", "ps-1"), with_record("mine", std::nullopt)};
  EXPECT_EQ(inference::latest_provider_session_id(no_id, "mine"), std::nullopt);
  EXPECT_EQ(inference::latest_provider_session_id(std::vector{user("u")}, "mine"), std::nullopt);
}

TEST(DropRepeatedToolCallThinking, OnlyWithAToolRequestAndOnlyAgainstTheSameRole) {
  std::vector<Message> history = {Message::assistant().with_thinking("plan", "s").with_redacted_thinking("r"),
                                  Message::user().with_thinking("user side", "s")};
  Message no_tool = Message::assistant().with_thinking("plan", "s");
  inference::drop_repeated_tool_call_thinking(history, no_tool);
  EXPECT_EQ(no_tool.content.size(), 1u);

  Message with_tool = call("t1")
                          .with_thinking("plan", "s")
                          .with_thinking("plan", "other signature")
                          .with_redacted_thinking("r")
                          .with_thinking("user side", "s");
  inference::drop_repeated_tool_call_thinking(history, with_tool);
  ASSERT_EQ(with_tool.content.size(), 3u);
  EXPECT_TRUE(with_tool.content[0].as<conversation::ToolRequest>());
  EXPECT_EQ(with_tool.content[1].as<conversation::ThinkingContent>()->signature, "other signature");
  EXPECT_EQ(with_tool.content[2].as<conversation::ThinkingContent>()->thinking, "user side");
}

TEST(AddToolsToInferenceInput, AClashFailsAndKeepsWhatCameBefore) {
  auto tool = [](std::string name) {
    mcp::Tool t;
    t.name = std::move(name);
    return t;
  };
  InferenceInput input;
  std::set<std::string> seen;
  ASSERT_TRUE(machine::add_tools_to_inference_input(input, seen, {tool("a")}));
  auto clash = machine::add_tools_to_inference_input(input, seen, {tool("b"), tool("a"), tool("c")});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().full_message(), "multiple operations registered tool 'a'");
  ASSERT_EQ(input.tools.size(), 2u);
  EXPECT_EQ(input.tools[1].name, "b");
}

TEST(ConversationEffect, EnsureMessageIdsCoversAppendAndReplaceOnly) {
  ConversationEffect appended = ConversationEffect::append(Message::user());
  appended.ensure_message_ids();
  const auto& id = std::get<ConversationEffect::Append>(appended.value).message.id;
  ASSERT_TRUE(id);
  EXPECT_TRUE(id->starts_with("msg_"));
  EXPECT_EQ(id->size(), 40u);
  EXPECT_EQ(id->at(4 + 14), '4');  // version 4

  ConversationEffect replaced = ConversationEffect::replace({Message::user().with_id("keep"), Message::user()});
  replaced.ensure_message_ids();
  const auto& messages = std::get<ConversationEffect::Replace>(replaced.value).messages;
  EXPECT_EQ(messages[0].id, "keep");
  EXPECT_TRUE(messages[1].id);

  ConversationEffect visibility = ConversationEffect::Visibility{"m1", false, true};
  const ConversationEffect before = visibility;
  visibility.ensure_message_ids();
  EXPECT_EQ(visibility, before);
}

}  // namespace
}  // namespace nuvex::agent_engine
