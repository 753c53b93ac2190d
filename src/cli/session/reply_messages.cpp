#include "cli/session/reply_messages.hpp"

#include <ranges>

#include "base/log.hpp"
#include "base/utf8.hpp"

namespace nuvex::cli {

using conversation::ActionRequired;
using conversation::Message;

std::optional<conversation::ToolConfirmationRequest> find_tool_confirmation(const Message& message) {
  for (const auto& block : message.content) {
    const auto* action = block.as<ActionRequired>();
    if (action == nullptr) continue;
    if (const auto* c = std::get_if<conversation::ToolConfirmationAction>(&action->data))
      return conversation::ToolConfirmationRequest{c->id, c->tool_name, c->arguments, c->prompt};
  }
  return std::nullopt;
}

std::optional<conversation::ElicitationRequestAction> find_elicitation_request(const Message& message) {
  for (const auto& block : message.content) {
    const auto* action = block.as<ActionRequired>();
    if (action == nullptr) continue;
    if (const auto* e = std::get_if<conversation::ElicitationRequestAction>(&action->data)) return *e;
  }
  return std::nullopt;
}

bool message_has_text(const Message& message) {
  for (const auto& block : message.content)
    if (const auto* text = block.as<mcp::TextContent>(); text && !base::trim_white_space(text->text).empty())
      return true;
  return false;
}

namespace {
std::string requested_tool_name(const conversation::Conversation& conversation, std::string_view id) {
  for (const auto& message : std::views::reverse(conversation.messages()))
    for (const auto& block : message.content)
      if (const auto* request = block.as<conversation::ToolRequest>(); request && request->id == id)
        return request->tool_call ? request->tool_call->name : std::string("unknown");
  return "unknown";
}
}  // namespace

void log_tool_metrics(const Message& message, const conversation::Conversation& conversation) {
  for (const auto& block : message.content) {
    if (const auto* request = block.as<conversation::ToolRequest>()) {
      // A call the model wrote so badly it could not be read has no name.
      const std::string name = request->tool_call ? request->tool_call->name : "unknown";
      base::log::write(kSessionLogTarget, base::log::Level::Info, "Tool call started",
                       {{"monotonic_counter.nuvex.tool_calls", 1}, {"tool_name", name}});
    } else if (const auto* response = block.as<conversation::ToolResponse>()) {
      const std::string name = requested_tool_name(conversation, response->id);
      base::log::write(kSessionLogTarget, base::log::Level::Info, "Tool call completed",
                       {{"monotonic_counter.nuvex.tool_completions", 1},
                        {"tool_name", name},
                        {"result", response->tool_result ? "success" : "error"}});
    }
  }
}

}  // namespace nuvex::cli
