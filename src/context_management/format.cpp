#include "context_management/format.hpp"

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

void append_tool_response(std::string& out, const ToolResult& result) {
  if (!result) {
    out += "tool_response: [error]";
    return;
  }
  bool any = false;
  for (const auto& item : result->content) {
    const auto* text = std::get_if<mcp::TextContent>(&item);
    if (!text) continue;
    out += any ? "\n" : "tool_response: ";
    out += text->text;
    any = true;
  }
  if (!any) out += "tool_response: [non-text content]";
}

void append_action(std::string& out, const ActionRequiredData& data) {
  std::visit(base::Overloaded{
                 [&](const ToolConfirmationAction& a) {
                   out.append("action_required(tool_confirmation): ").append(a.tool_name);
                 },
                 [&](const ElicitationRequestAction& a) {
                   out.append("action_required(elicitation): ").append(a.message);
                 },
                 [&](const ElicitationResponseAction& a) {
                   out.append("action_required(elicitation_response): ").append(a.id);
                 },
                 [&](const ToolConfirmationResponseAction& a) {
                   out.append("action_required(tool_confirmation_response): ").append(a.id);
                 },
             },
             data);
}

// Thinking is left out of the compacting text.
bool renders(const MessageContentBlock& block) {
  return !std::holds_alternative<ThinkingContent>(block.value) &&
         !std::holds_alternative<RedactedThinkingContent>(block.value);
}

// Appends the text of a block that renders. Texts are appended in place:
// a compaction joins the whole conversation.
void append_block(std::string& out, const MessageContentBlock& block) {
  std::visit(base::Overloaded{
                 [&](const mcp::TextContent& t) { out += t.text; },
                 [&](const mcp::ImageContent& i) { out.append("[image: ").append(i.mime_type).append("]"); },
                 [&](const DocumentContent& d) {
                   if (!d.name) out.append("[document: ").append(d.mime_type).append("]");
                   else out.append("[document: ").append(*d.name).append(" (").append(d.mime_type).append(")]");
                 },
                 [&](const ToolRequest& r) {
                   if (!r.tool_call) out += "tool_request: [error]";
                   else
                     out.append("tool_request(")
                         .append(r.tool_call->name)
                         .append("): ")
                         .append(arguments_text(r.tool_call->arguments));
                 },
                 [&](const ToolResponse& r) { append_tool_response(out, r.tool_result); },
                 [&](const ToolConfirmationRequest& r) {
                   out.append("tool_confirmation_request: ").append(r.tool_name);
                 },
                 [&](const ActionRequired& a) { append_action(out, a.data); },
                 [](const ThinkingContent&) {},
                 [](const RedactedThinkingContent&) {},
                 [&](const SystemNotificationContent& n) { out.append("system_notification: ").append(n.msg); },
                 [&](const ErrorContent& e) { out.append("error: ").append(e.message); },
             },
             block.value);
}

}  // namespace

std::size_t compacting_size_hint(const Message& message) {
  constexpr std::size_t kOther = 64;  // a label, a mime type, a name
  std::size_t size = kOther;
  for (const auto& block : message.content) {
    if (const auto* text = std::get_if<mcp::TextContent>(&block.value)) {
      size += text->text.size() + 1;
    } else if (const auto* response = std::get_if<ToolResponse>(&block.value); response && response->tool_result) {
      size += kOther;
      for (const auto& item : response->tool_result->content)
        if (const auto* t = std::get_if<mcp::TextContent>(&item)) size += t->text.size() + 1;
    } else {
      size += kOther;
    }
  }
  return size;
}

std::string format_message_for_compacting(const Message& message) {
  std::string out;
  append_message_for_compacting(out, message);
  return out;
}

void append_message_for_compacting(std::string& out, const Message& message) {
  out += message.role == Role::User ? "[user]: " : "[assistant]: ";
  bool any = false;
  for (const auto& block : message.content) {
    if (!renders(block)) continue;
    if (any) out += '\n';
    append_block(out, block);
    any = true;
  }
  if (!any) out += "<empty message>";
}

}  // namespace nuvex::context_management::format
