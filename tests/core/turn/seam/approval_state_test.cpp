#include "core/turn/seam/approval_state.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/turn/seam/operation.hpp"

namespace nuvex::turn::seam {
namespace {

using base::Json;
using conversation::ActionRequired;
using conversation::Conversation;
using conversation::Message;
using conversation::Permission;

mcp::CallToolRequestParams call(std::string name) {
  mcp::CallToolRequestParams params;
  params.name = std::move(name);
  params.arguments = Json::object();
  return params;
}

Message user_text(std::string text) { return Message::user().with_text(text); }

Message tool_call(std::string id, std::string tool = "developer__shell") {
  return Message::assistant().with_tool_request(std::move(id), call(std::move(tool)));
}

Message tool_result(std::string id) {
  mcp::CallToolResult result;
  result.content = {mcp::TextContent{"done", std::nullopt, std::nullopt}};
  return Message::user().with_tool_response(std::move(id), result);
}

Message question(std::string id) {
  auto m = Message::assistant().with_content(
      ActionRequired{conversation::ToolConfirmationAction{id, "t", Json::object(), {}}});
  m.metadata = conversation::MessageMetadata::user_only();
  return m;
}

Message answer(std::string id, Permission permission) {
  return Message::user().with_content(ActionRequired{conversation::ToolConfirmationResponseAction{id, permission}});
}

std::vector<std::string> texts(const std::vector<Message>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) out.push_back(m.as_concat_text());
  return out;
}

TEST(MessagesSinceKickoffTest, StartsAtTheLastVisibleUserMessageThatAnswersNothing) {
  Message hidden = user_text("hidden");
  hidden.metadata.user_visible = false;
  Conversation conversation({user_text("first"), Message::assistant().with_text("reply"), user_text("kickoff"),
                             tool_call("r-1"), tool_result("r-1"), question("r-2"),
                             answer("r-2", Permission::AllowOnce), hidden, Message::assistant().with_text("end")});
  auto since = operation::messages_since_kickoff(conversation);
  ASSERT_TRUE(since);
  ASSERT_EQ(since->size(), 7u);
  EXPECT_EQ(since->front().as_concat_text(), "kickoff");
  EXPECT_EQ(texts(*since).back(), "end");
}

TEST(MessagesSinceKickoffTest, NoKickoffIsAnError) {
  Message hidden = user_text("hidden");
  hidden.metadata.user_visible = false;
  for (const auto& messages :
       std::vector<std::vector<Message>>{{},
                                         {Message::assistant().with_text("hi")},
                                         {hidden, tool_result("r-1"), answer("r-1", Permission::Cancel)}}) {
    auto since = operation::messages_since_kickoff(Conversation(messages));
    ASSERT_FALSE(since);
    EXPECT_EQ(since.error().message(), "state machine conversation has no kickoff message");
  }
}

// Two questions of one paused turn: answering the first must leave the second
// in view of the next submission.
TEST(MessagesSinceKickoffTest, AnAnswerKeepsTheTurnsQuestionsInView) {
  Conversation conversation({user_text("go"), tool_call("a"), tool_call("b"), question("a"), question("b"),
                             answer("a", Permission::AllowOnce)});
  auto since = operation::messages_since_kickoff(conversation);
  ASSERT_TRUE(since);
  const auto state = ApprovalState::from_messages(*since);
  EXPECT_TRUE(state.has_confirmation_request("b"));
  EXPECT_EQ(state.confirmation_response("a"), Permission::AllowOnce);
  EXPECT_EQ(state.confirmation_response("b"), std::nullopt);
}

TEST(ApprovalStateTest, ReadsRequestsQuestionsAnswersAndResponses) {
  const std::vector<Message> messages = {tool_call("asked"), tool_call("ran"),
                                         question("asked"),  answer("asked", Permission::Cancel),
                                         tool_result("ran"), question("never-requested")};
  const auto state = ApprovalState::from_messages(messages);
  ASSERT_EQ(state.requests().size(), 2u);
  EXPECT_EQ(state.requests()[0].id, "asked");
  EXPECT_TRUE(state.has_confirmation_request("asked"));
  EXPECT_FALSE(state.has_confirmation_request("ran"));
  EXPECT_FALSE(state.has_confirmation_request("never-requested"));  // no request holds it
  EXPECT_EQ(state.confirmation_response("asked"), Permission::Cancel);
  EXPECT_EQ(state.confirmation_response("ran"), std::nullopt);
  EXPECT_TRUE(state.has_tool_response("ran"));
  EXPECT_FALSE(state.has_tool_response("asked"));
}

TEST(ApprovalStateTest, OnlyAdvertisedRequestsCount) {
  auto noted = [](std::string id, std::string tool, Json advertised) {
    Message m = tool_call(std::move(id), std::move(tool));
    m.metadata.set_operation_note("llm", "advertised_tools", std::move(advertised));
    return m;
  };
  Message unparsed =
      Message::assistant().with_tool_request("broken", std::unexpected(mcp::ErrorData{-32602, "bad", std::nullopt}));
  unparsed.metadata.set_operation_note("llm", "advertised_tools", Json::array());
  Message other_note = tool_call("other-note");
  other_note.metadata.set_operation_note("retry", "attempts", 1);

  const std::vector<Message> messages = {
      tool_call("plain"), noted("listed", "developer__shell", Json::array({"developer__shell"})),
      noted("unlisted", "developer__shell", Json::array({"other"})),
      noted("not-array", "developer__shell", "developer__shell"), unparsed, other_note,
      // The first message holding an id decides; a later one changes nothing.
      tool_call("unlisted"), question("plain"), question("listed"), question("unlisted"), question("not-array"),
      question("broken"), question("other-note")};
  const auto state = ApprovalState::from_messages(messages);
  std::vector<std::string> ids;
  for (const auto& r : state.requests()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"plain", "listed", "broken"}));
  EXPECT_TRUE(state.has_confirmation_request("listed"));
  EXPECT_FALSE(state.has_confirmation_request("unlisted"));
  EXPECT_FALSE(state.has_confirmation_request("other-note"));
}

Message marked_call(std::string id, Json mark) {
  return Message::assistant().with_tool_request_with_metadata(std::move(id), call("developer__shell"), std::nullopt,
                                                              Json{{"nuvex.executable", std::move(mark)}});
}

// Every request is decided once: whatever the decision, it leaves a boolean
// mark, and a request with one is never inspected again.
TEST(ApprovalStateTest, PendingRequestsAreTheUndecidedOnes) {
  Message external = Message::assistant().with_tool_request_with_metadata(
      "external", call("developer__shell"), std::nullopt, Json{{"nuvex.external_dispatch", true}});
  Message broken =
      Message::assistant().with_tool_request("broken", std::unexpected(mcp::ErrorData{-32602, "bad", std::nullopt}));
  const std::vector<Message> messages = {tool_call("fresh"),
                                         marked_call("approved", true),
                                         marked_call("refused", false),
                                         marked_call("odd", "true"),
                                         tool_call("asked"),
                                         tool_call("answered"),
                                         tool_call("ran"),
                                         external,
                                         broken,
                                         question("asked"),
                                         answer("answered", Permission::AllowOnce),
                                         tool_result("ran")};
  std::vector<std::string> ids;
  for (const auto& r : ApprovalState::from_messages(messages).pending_requests()) ids.push_back(r.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"fresh", "odd"}));
}

TEST(ApprovalStateTest, ResponsesCarryTheCurrentMarkAndTheAnswer) {
  Message broken =
      Message::assistant().with_tool_request("broken", std::unexpected(mcp::ErrorData{-32602, "bad", std::nullopt}));
  const std::vector<Message> messages = {marked_call("a", false),
                                         tool_call("b"),
                                         broken,
                                         marked_call("done", false),
                                         question("a"),
                                         answer("a", Permission::AlwaysAllow),
                                         answer("b", Permission::DenyOnce),
                                         answer("broken", Permission::AllowOnce),
                                         answer("done", Permission::AllowOnce),
                                         tool_result("done")};
  const auto state = ApprovalState::from_messages(messages);
  EXPECT_EQ(state.responses(), (std::vector<PendingResponse>{
                                   {"a", "developer__shell", false, Permission::AlwaysAllow},
                                   {"b", "developer__shell", std::nullopt, Permission::DenyOnce},
                                   {"broken", std::nullopt, std::nullopt, Permission::AllowOnce},
                               }));
  // Only "a" was asked before it was answered.
  EXPECT_TRUE(state.has_unapplied_confirmation_response());
  EXPECT_FALSE(ApprovalState::from_messages(std::vector<Message>{tool_call("b"), answer("b", Permission::AllowOnce)})
                   .has_unapplied_confirmation_response());
}

TEST(ApprovalStateTest, OnlyABooleanIsAMark) {
  for (const auto& [meta, expected] : std::vector<std::pair<std::optional<Json>, std::optional<bool>>>{
           {std::nullopt, std::nullopt},
           {Json::object(), std::nullopt},
           {Json{{"nuvex.executable", 1}}, std::nullopt},
           {Json{{"nuvex.executable", false}}, false},
           {Json{{"nuvex.executable", true}, {"other", 1}}, true},
           {Json::array(), std::nullopt}}) {
    conversation::ToolRequest request{"r", call("t"), std::nullopt, meta};
    EXPECT_EQ(executable_mark(request), expected) << (meta ? meta->dump() : "none");
  }
}

}  // namespace
}  // namespace nuvex::turn::seam
