#include "agent_engine/operation.hpp"

#include <algorithm>
#include <iterator>
#include <ranges>

namespace nuvex::agent_engine {
namespace {

bool answers_tool_confirmation(const Message& message) {
  return std::ranges::any_of(message.content, [](const conversation::MessageContentBlock& block) {
    const auto* action = block.as<conversation::ActionRequired>();
    return action && std::holds_alternative<conversation::ToolConfirmationResponseAction>(action->data);
  });
}

bool is_kickoff(const Message& message) {
  return message.role == conversation::Role::User && message.metadata.user_visible && !message.is_tool_response() &&
         !answers_tool_confirmation(message) && !operation::continues_turn(message);
}

void ensure_id(Message& message) {
  if (!message.id) message.id = Message::generate_id();
}

}  // namespace

void ConversationEffect::ensure_message_ids() {
  if (auto* append = std::get_if<Append>(&value)) {
    ensure_id(append->message);
  } else if (auto* replace = std::get_if<Replace>(&value)) {
    for (auto& message : replace->messages) ensure_id(message);
  }
}

namespace operation {

bool continues_turn(const Message& message) {
  const auto& operations = message.metadata.operations;
  if (!operations) return false;
  for (const auto& [operation_id, notes] : *operations) {
    if (!notes.is_object()) continue;
    const auto note = notes.find(CONTINUES_TURN_NOTE);
    if (note != notes.end() && note->is_boolean() && note->get<bool>()) return true;
  }
  return false;
}

base::Result<std::size_t> kickoff_index(const Conversation& conversation) {
  const auto& messages = conversation.messages();
  const auto kickoff = std::ranges::find_if(messages | std::views::reverse, is_kickoff);
  if (kickoff == messages.rend()) return base::fail("state machine conversation has no kickoff message");
  return static_cast<std::size_t>(std::distance(messages.begin(), std::prev(kickoff.base())));
}

base::Result<std::vector<Message>> messages_since_kickoff(const Conversation& conversation) {
  const auto turn = NUVEX_TRY(turn_since_kickoff(conversation));
  return std::vector<Message>(turn.begin(), turn.end());
}

base::Result<std::span<const Message>> turn_since_kickoff(const Conversation& conversation) {
  const auto index = NUVEX_TRY(kickoff_index(conversation));
  return std::span<const Message>(conversation.messages()).subspan(index);
}

base::Result<conversation::EffectiveRole> last_effective_role(std::span<const Message> messages) {
  if (messages.empty()) return base::fail("cannot determine the role of an empty conversation");
  return conversation::effective_role(messages.back());
}

std::optional<conversation::MessageErrorKind> trailing_error(const Conversation& conversation) {
  if (conversation.empty()) return std::nullopt;
  return conversation.messages().back().error_kind();
}

bool ends_turn(std::span<const Message> messages) {
  if (messages.empty()) return false;
  const Message& last = messages.back();
  if (last.role != conversation::Role::Assistant || last.error_kind()) return false;
  return std::ranges::none_of(last.content, [](const conversation::MessageContentBlock& block) {
    return block.as<conversation::ToolRequest>() || block.as<conversation::ActionRequired>();
  });
}

}  // namespace operation

}  // namespace nuvex::agent_engine
