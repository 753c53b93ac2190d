#include "context_management/format.hpp"

#include <fmt/format.h>

#include <optional>

#include "base/overloaded.hpp"

namespace nuvex::context_management::format {

namespace {

using namespace conversation;

std::string arguments_text(const std::optional<base::Json>& arguments) {
  if (!arguments) return "null";
  try {
    return arguments->dump();
  } catch (const base::Json::exception&) {
    // Strings that are not UTF-8 cannot be written as JSON.
    return "<<invalid json>>";
  }
}

std::string tool_response_text(const ToolResult& result) {
  if (!result) return "tool_response: [error]";
  std::string texts;
  bool any = false;
  for (const auto& item : result->content) {
    const auto* text = std::get_if<mcp::TextContent>(&item);
    if (!text) continue;
    if (any) texts += '\n';
    texts += text->text;
    any = true;
  }
  return any ? "tool_response: " + texts : "tool_response: [non-text content]";
}

std::string action_text(const ActionRequiredData& data) {
  return std::visit(
      base::Overloaded{
          [](const ToolConfirmationAction& a) { return "action_required(tool_confirmation): " + a.tool_name; },
          [](const ElicitationRequestAction& a) { return "action_required(elicitation): " + a.message; },
          [](const ElicitationResponseAction& a) { return "action_required(elicitation_response): " + a.id; },
          [](const ToolConfirmationResponseAction& a) {
            return "action_required(tool_confirmation_response): " + a.id;
          },
      },
      data);
}

std::optional<std::string> block_text(const MessageContentBlock& block) {
  return std::visit(
      base::Overloaded{
          [](const mcp::TextContent& t) -> std::optional<std::string> { return t.text; },
          [](const mcp::ImageContent& i) -> std::optional<std::string> { return "[image: " + i.mime_type + "]"; },
          [](const DocumentContent& d) -> std::optional<std::string> {
            if (!d.name) return "[document: " + d.mime_type + "]";
            return fmt::format("[document: {} ({})]", *d.name, d.mime_type);
          },
          [](const ToolRequest& r) -> std::optional<std::string> {
            if (!r.tool_call) return "tool_request: [error]";
            return fmt::format("tool_request({}): {}", r.tool_call->name, arguments_text(r.tool_call->arguments));
          },
          [](const ToolResponse& r) -> std::optional<std::string> { return tool_response_text(r.tool_result); },
          [](const ToolConfirmationRequest& r) -> std::optional<std::string> {
            return "tool_confirmation_request: " + r.tool_name;
          },
          [](const ActionRequired& a) -> std::optional<std::string> { return action_text(a.data); },
          [](const ThinkingContent&) -> std::optional<std::string> { return std::nullopt; },
          [](const RedactedThinkingContent&) -> std::optional<std::string> { return std::nullopt; },
          [](const SystemNotificationContent& n) -> std::optional<std::string> {
            return "system_notification: " + n.msg;
          },
          [](const ErrorContent& e) -> std::optional<std::string> { return "error: " + e.message; },
      },
      block.value);
}

}  // namespace

std::string format_message_for_compacting(const Message& message) {
  std::string out = message.role == Role::User ? "[user]: " : "[assistant]: ";
  bool any = false;
  for (const auto& block : message.content) {
    auto text = block_text(block);
    if (!text) continue;
    if (any) out += '\n';
    out += *text;
    any = true;
  }
  if (!any) out += "<empty message>";
  return out;
}

}  // namespace nuvex::context_management::format
