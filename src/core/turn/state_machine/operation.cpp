#include "core/turn/state_machine/operation.hpp"

#include <algorithm>
#include <iterator>
#include <ranges>
#include <variant>

namespace nuvex::turn::state_machine::operation {
namespace {

using conversation::Message;

bool answers_tool_confirmation(const Message& message) {
  return std::ranges::any_of(message.content, [](const conversation::MessageContentBlock& block) {
    const auto* action = block.as<conversation::ActionRequired>();
    return action && std::holds_alternative<conversation::ToolConfirmationResponseAction>(action->data);
  });
}

bool is_kickoff(const Message& message) {
  return message.role == conversation::Role::User && message.metadata.user_visible && !message.is_tool_response() &&
         !answers_tool_confirmation(message);
}

}  // namespace

base::Result<std::vector<Message>> messages_since_kickoff(const conversation::Conversation& conversation) {
  const auto& messages = conversation.messages();
  const auto kickoff = std::ranges::find_if(messages | std::views::reverse, is_kickoff);
  if (kickoff == messages.rend()) return base::fail("state machine conversation has no kickoff message");
  return std::vector<Message>(std::prev(kickoff.base()), messages.end());
}

std::optional<conversation::MessageErrorKind> trailing_error(const conversation::Conversation& conversation) {
  if (conversation.empty()) return std::nullopt;
  return conversation.messages().back().error_kind();
}

}  // namespace nuvex::turn::state_machine::operation
