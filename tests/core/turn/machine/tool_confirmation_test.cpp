// What a stored conversation says about tool confirmations, and the ids and
// usage of the product's effects.

#include "core/turn/machine/tool_confirmation.hpp"

#include <gtest/gtest.h>

#include "core/turn/machine/nuvex_effect.hpp"

namespace nuvex::turn::machine {
namespace {

using conversation::Conversation;
using conversation::Message;

Message call(std::string id) {
  mcp::CallToolRequestParams params;
  params.name = "shell";
  return Message::assistant().with_tool_request(std::move(id), params);
}
Message question(std::string id) {
  return Message::assistant().with_content(conversation::ActionRequired{
      conversation::ToolConfirmationAction{std::move(id), "shell", base::Json{{"command", "ls"}}, "Run it?"}});
}
Message answer(std::string id) {
  return Message::user().with_content(conversation::ActionRequired{
      conversation::ToolConfirmationResponseAction{std::move(id), conversation::Permission::AllowOnce}});
}
Message result(std::string id) {
  Message m = Message::user();
  m.add_tool_response_with_metadata(std::move(id), mcp::CallToolResult{}, std::nullopt);
  return m;
}

std::vector<std::string> pending_ids(const Conversation& c) {
  std::vector<std::string> ids;
  for (const auto& r : tool_confirmation::pending_tool_confirmations(c)) ids.push_back(r.id);
  return ids;
}

TEST(PendingToolConfirmations, QuestionsOfTheTurnWithoutAnswerOrResult) {
  Conversation c({Message::user().with_text("old"), call("old"), question("old"), Message::user().with_text("go"),
                  call("a"), call("b"), call("c"), question("a"), question("b"), question("c"), answer("b"),
                  result("c")});
  // "old" belongs to an earlier turn; "b" is answered; "c" already has its result.
  EXPECT_EQ(pending_ids(c), std::vector<std::string>{"a"});
  const auto pending = tool_confirmation::pending_tool_confirmations(c);
  EXPECT_EQ(pending[0].tool_name, "shell");
  EXPECT_EQ(pending[0].arguments, (base::Json{{"command", "ls"}}));
  EXPECT_EQ(pending[0].prompt, "Run it?");

  // Without a kickoff the whole conversation counts.
  Conversation no_kickoff({call("x"), question("x")});
  EXPECT_EQ(pending_ids(no_kickoff), std::vector<std::string>{"x"});
}

TEST(HasUnappliedToolConfirmationResponse, AnAnswerForARequestStillWithoutResult) {
  const Message kickoff = Message::user().with_text("go");
  EXPECT_FALSE(
      tool_confirmation::has_unapplied_tool_confirmation_response(Conversation({kickoff, call("a"), question("a")})));
  EXPECT_TRUE(tool_confirmation::has_unapplied_tool_confirmation_response(
      Conversation({kickoff, call("a"), question("a"), answer("a")})));
  EXPECT_FALSE(tool_confirmation::has_unapplied_tool_confirmation_response(
      Conversation({kickoff, call("a"), question("a"), answer("a"), result("a")})));
  // An answer with no question asked is none to apply.
  EXPECT_FALSE(
      tool_confirmation::has_unapplied_tool_confirmation_response(Conversation({kickoff, call("a"), answer("a")})));
}

TEST(AwaitsToolResponses, ARequestWithoutItsResponse) {
  EXPECT_FALSE(awaits_tool_responses({}));
  EXPECT_TRUE(awaits_tool_responses(std::vector{call("a"), call("b"), result("a")}));
  EXPECT_FALSE(awaits_tool_responses(std::vector{call("a"), result("a")}));
}

TEST(NuvexEffect, IdsForConversationAndCompactedMessagesAndTheirUsage) {
  NuvexEffect appended = agent_engine::ConversationEffect::append(Message::user());
  appended.ensure_message_ids();
  const auto& change = std::get<agent_engine::ConversationEffect>(appended.value);
  EXPECT_TRUE(std::get<agent_engine::ConversationEffect::Append>(change.value).message.id->starts_with("msg_"));
  EXPECT_EQ(appended.usage(), nullptr);

  conversation::Usage u;
  u.input_tokens = 4;
  NuvexEffect compacted =
      CompactedConversation{{Message::user(), Message::user().with_id("k")}, conversation::ProviderUsage("m", u)};
  compacted.ensure_message_ids();
  const auto& messages = std::get<CompactedConversation>(compacted.value).messages;
  EXPECT_TRUE(messages[0].id && messages[0].id->starts_with("msg_"));
  EXPECT_EQ(messages[1].id, "k");
  ASSERT_NE(compacted.usage(), nullptr);
  EXPECT_EQ(compacted.usage()->input_tokens, 4);
  EXPECT_EQ(NuvexEffect(CompactedConversation{}).usage(), nullptr);
  EXPECT_EQ(NuvexEffect(UsageEffect{conversation::ProviderUsage("m", u)}).usage()->input_tokens, 4);
}

TEST(SessionTraits, TheRecipeTitleNamesTheAgent) {
  using Traits = agent_engine::SessionTraits<session::Session>;
  session::Session s;
  EXPECT_EQ(Traits::recipe_title(s), std::nullopt);
  EXPECT_EQ(Traits::conversation(s), nullptr);
  s.recipe = base::Json{{"title", "Weekly report"}, {"version", "1.0.0"}};
  EXPECT_EQ(Traits::recipe_title(s), "Weekly report");
  s.recipe = base::Json{{"title", 3}};
  EXPECT_EQ(Traits::recipe_title(s), std::nullopt);
}

}  // namespace
}  // namespace nuvex::turn::machine
