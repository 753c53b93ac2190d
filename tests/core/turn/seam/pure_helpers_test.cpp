// The pure readings of a conversation the turn engines share.

#include <gtest/gtest.h>

#include "core/turn/seam/inference.hpp"
#include "core/turn/seam/operation.hpp"
#include "core/turn/seam/ops_foreground_subagent.hpp"
#include "provider_types/provider_error.hpp"

namespace nuvex::turn::seam {
namespace {

using conversation::Message;

Message tool_result(std::string id, bool ok, bool is_error = false, std::optional<base::Json> metadata = {}) {
  Message m = Message::user();
  if (ok) {
    mcp::CallToolResult result;
    if (is_error) result.is_error = true;
    m.add_tool_response_with_metadata(std::move(id), std::move(result), std::move(metadata));
  } else {
    m.add_tool_response_with_metadata(std::move(id), std::unexpected(mcp::ErrorData{}), std::move(metadata));
  }
  return m;
}

TEST(EndsWithSuccessfulToolResponse, LooksAtTheLastMessageOnly) {
  struct Case {
    const char* name;
    std::vector<Message> messages;
    bool expected;
  };
  Message two_ok = tool_result("a", true);
  two_ok.add_tool_response_with_metadata("b", mcp::CallToolResult{}, std::nullopt);
  Message ok_then_error = tool_result("a", true);
  ok_then_error.add_tool_response_with_metadata("b", std::unexpected(mcp::ErrorData{}), std::nullopt);
  const std::vector<Case> cases = {
      {"empty list", {}, false},
      {"one success", {tool_result("a", true)}, true},
      {"two successes", {two_ok}, true},
      {"flagged as error", {tool_result("a", true, true)}, false},
      {"protocol error", {tool_result("a", false)}, false},
      {"a later failure", {ok_then_error}, false},
      {"text after the response", {tool_result("a", true), Message::assistant().with_text("done")}, false},
      {"no content", {Message::user()}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(inference::ends_with_successful_tool_response(c.messages), c.expected) << c.name;
}

TEST(TrailingError, IsTheKindOfTheLastMessagesError) {
  EXPECT_EQ(operation::trailing_error(conversation::Conversation()), std::nullopt);
  conversation::Conversation ok({Message::assistant().with_text("hi")});
  EXPECT_EQ(operation::trailing_error(ok), std::nullopt);
  conversation::Conversation failed(
      {Message::from_provider_error(provider_types::ProviderError::authentication("no key"))});
  EXPECT_EQ(operation::trailing_error(failed), conversation::MessageErrorKind::Authentication);
  conversation::Conversation earlier({Message::from_provider_error(provider_types::ProviderError::server_error("x")),
                                      Message::user().with_text("again")});
  EXPECT_EQ(operation::trailing_error(earlier), std::nullopt);
}

base::Json announce(const std::string& id) {
  return base::Json{{"foreground_subagent", true}, {"subagent_session_id", id}};
}

TEST(SubagentCancelledMessage, ListsThePendingOnesOnceAndNotesThem) {
  Message delivered = Message::user().with_text("result of s2");
  delivered.metadata.set_operation_note("foreground_subagent", "delivered", "s2");
  const std::vector<Message> messages = {
      tool_result("t1", true, false, announce("s1")),
      tool_result("t2", true, false, announce("s2")),
      tool_result("t3", true, true, announce("s4")),  // an error result announces nothing
      tool_result("t4", true, false, announce("s1")),
      tool_result("t5", true, false, announce("s3")),
      delivered};
  EXPECT_EQ(ops_foreground_subagent::pending_subagents(messages), (std::vector<std::string>{"s1", "s3"}));

  auto message = ops_foreground_subagent::subagent_cancelled_message(messages);
  ASSERT_TRUE(message);
  EXPECT_EQ(message->as_concat_text(),
            "Subagent s1 was cancelled before it finished and will not run again.\n"
            "Subagent s3 was cancelled before it finished and will not run again.");
  EXPECT_FALSE(message->metadata.user_visible);
  EXPECT_TRUE(message->metadata.agent_visible);
  ASSERT_NE(message->metadata.operation_note("foreground_subagent", "cancelled"), nullptr);
  EXPECT_EQ(*message->metadata.operation_note("foreground_subagent", "cancelled"), base::Json({"s1", "s3"}));

  std::vector<Message> settled = messages;
  settled.push_back(*message);
  EXPECT_EQ(ops_foreground_subagent::subagent_cancelled_message(settled), std::nullopt);
}

}  // namespace
}  // namespace nuvex::turn::seam
