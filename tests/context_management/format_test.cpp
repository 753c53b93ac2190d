// The text form of messages in a compaction prompt.

#include "context_management/format.hpp"

#include <gtest/gtest.h>

namespace nuvex::context_management::format {
namespace {

using namespace conversation;
using base::Json;

mcp::CallToolRequestParams call(std::string name, std::optional<Json> arguments) {
  mcp::CallToolRequestParams params;
  params.name = std::move(name);
  params.arguments = std::move(arguments);
  return params;
}

mcp::CallToolResult result(std::vector<mcp::Content> content) {
  mcp::CallToolResult r;
  r.content = std::move(content);
  return r;
}

TEST(FormatMessageForCompacting, EachBlockKind) {
  const mcp::ErrorData error{-32602, "bad", std::nullopt};
  struct Case {
    MessageContentBlock block;
    std::string text;
  };
  const std::vector<Case> cases = {
      {MessageContentBlock::text("hello"), "hello"},
      {mcp::ImageContent{"AAAA", "image/png", {}, {}}, "[image: image/png]"},
      {DocumentContent{"x", "application/pdf", std::nullopt}, "[document: application/pdf]"},
      {DocumentContent{"x", "application/pdf", "spec.pdf"}, "[document: spec.pdf (application/pdf)]"},
      // Compact JSON with the keys in their order.
      {ToolRequest{"t1", call("shell", Json{{"z", 1}, {"a", "ls -l"}}), {}, {}},
       R"(tool_request(shell): {"z":1,"a":"ls -l"})"},
      {ToolRequest{"t1", call("shell", std::nullopt), {}, {}}, "tool_request(shell): null"},
      {ToolRequest{"t1", call("shell", Json{{"a", "\xff"}}), {}, {}}, "tool_request(shell): <<invalid json>>"},
      {ToolRequest{"t1", std::unexpected(error), {}, {}}, "tool_request: [error]"},
      {ToolResponse{"t1", std::unexpected(error), {}}, "tool_response: [error]"},
      {ToolResponse{"t1",
                    result({mcp::TextContent{"one", {}, {}}, mcp::ImageContent{"AA", "image/png", {}, {}},
                            mcp::TextContent{"two", {}, {}}}),
                    {}},
       "tool_response: one\ntwo"},
      {ToolResponse{"t1", result({mcp::ImageContent{"AA", "image/png", {}, {}}}), {}},
       "tool_response: [non-text content]"},
      {ToolResponse{"t1", result({}), {}}, "tool_response: [non-text content]"},
      {ToolConfirmationRequest{"t1", "shell", Json::object(), std::nullopt}, "tool_confirmation_request: shell"},
      {ActionRequired{ToolConfirmationAction{"a1", "shell", Json::object(), std::nullopt}},
       "action_required(tool_confirmation): shell"},
      {ActionRequired{ElicitationRequestAction{"e1", "Which one?", Json::object()}},
       "action_required(elicitation): Which one?"},
      {ActionRequired{ElicitationResponseAction{"e1", Json::object(), ElicitationAction::Accept}},
       "action_required(elicitation_response): e1"},
      {ActionRequired{ToolConfirmationResponseAction{"c1", {}}}, "action_required(tool_confirmation_response): c1"},
      {SystemNotificationContent{SystemNotificationType::InlineMessage, "Compacted", std::nullopt},
       "system_notification: Compacted"},
      {ErrorContent{MessageErrorKind::Other, "boom"}, "error: boom"},
  };
  for (const auto& c : cases) {
    auto message = Message::assistant().with_content(c.block);
    EXPECT_EQ(format_message_for_compacting(message), "[assistant]: " + c.text) << c.text;
  }
}

TEST(FormatMessageForCompacting, JoinsRenderedBlocksAndSkipsThinking) {
  auto message = Message::user()
                     .with_text("first")
                     .with_thinking("hmm", "sig")
                     .with_text("")
                     .with_redacted_thinking("xx")
                     .with_text("last");
  // An empty text still counts as a line.
  EXPECT_EQ(format_message_for_compacting(message), "[user]: first\n\nlast");

  EXPECT_EQ(format_message_for_compacting(Message::assistant()), "[assistant]: <empty message>");
  EXPECT_EQ(format_message_for_compacting(Message::assistant().with_thinking("t", "s").with_redacted_thinking("r")),
            "[assistant]: <empty message>");
  EXPECT_EQ(format_message_for_compacting(Message::user().with_text("")), "[user]: ");
}

}  // namespace
}  // namespace nuvex::context_management::format
