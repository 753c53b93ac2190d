#include "core/turn/persistence.hpp"

namespace nuvex::turn {

namespace {

using conversation::Message;

Message* usage_target(std::vector<Message>& messages, const std::optional<std::string>& message_id) {
  auto is_assistant = [](const Message& m) { return m.role == conversation::Role::Assistant; };
  if (message_id) {
    for (auto it = messages.rbegin(); it != messages.rend(); ++it)
      if (is_assistant(*it) && it->id == message_id) return &*it;
  }
  for (auto it = messages.rbegin(); it != messages.rend(); ++it)
    if (is_assistant(*it)) return &*it;
  return nullptr;
}

}  // namespace

conversation::MessageUsage message_usage_of(const conversation::ProviderUsage& usage) {
  conversation::MessageUsage out;
  out.input_tokens = usage.usage.input_tokens;
  out.output_tokens = usage.usage.output_tokens;
  out.total_tokens = usage.usage.total_tokens;
  out.cache_read_tokens = usage.usage.cache_read_input_tokens;
  out.cache_write_tokens = usage.usage.cache_write_input_tokens;
  out.cost = usage.cost;
  out.cost_source = usage.cost_source;
  if (usage.stats) {
    out.elapsed_ms = usage.stats->generation_duration_ms;
    out.time_to_first_token_ms = usage.stats->time_to_first_token_ms;
  }
  return out;
}

base::Result<void> add_turn_messages(const session::SessionManager& session_manager, std::string_view session_id,
                                     std::span<const Message> messages, session::TurnLease* lease,
                                     session::CommitWait wait) {
  const session::TurnLeaseChange* take = lease ? lease->take_change() : nullptr;
  NUVEX_TRY(session_manager.add_messages(session_id, messages, {}, wait, take));
  if (lease) lease->committed(take);
  return {};
}

Message push_message_with_id(conversation::Conversation& conversation, Message message) {
  message = std::move(message).with_generated_id_if_missing();
  conversation.push(message);
  return message;
}

base::Result<Message> persist_message_with_id(const session::SessionManager& session_manager,
                                              std::string_view session_id, Message message,
                                              const base::CancellationToken& token) {
  message = std::move(message).with_generated_id_if_missing();
  NUVEX_TRY(session_manager.add_message(session_id, message, token));
  return message;
}

base::Result<Message> persist_and_push_message_with_id(conversation::Conversation& conversation,
                                                       const session::SessionManager& session_manager,
                                                       std::string_view session_id, Message message,
                                                       const base::CancellationToken& token) {
  auto stored = NUVEX_TRY(persist_message_with_id(session_manager, session_id, std::move(message), token));
  conversation.push(stored);
  return stored;
}

bool turn_context_changed(const Message& turn_context, const conversation::Conversation& conversation) {
  const auto& messages = conversation.messages();
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (!it->metadata.turn_context) continue;
    return it->as_concat_text() != turn_context.as_concat_text();
  }
  return true;
}

base::Result<void> persist_turn_context_if_changed(std::optional<Message> turn_context,
                                                   conversation::Conversation& conversation,
                                                   const session::SessionManager& session_manager,
                                                   std::string_view session_id, const base::CancellationToken& token) {
  if (!turn_context || !turn_context_changed(*turn_context, conversation)) return {};
  NUVEX_TRY(
      persist_and_push_message_with_id(conversation, session_manager, session_id, std::move(*turn_context), token));
  return {};
}

std::optional<std::pair<std::optional<std::string>, conversation::MessageUsage>> attach_turn_usage(
    conversation::Conversation& messages, const conversation::ProviderUsage& usage,
    const std::optional<std::string>& message_id) {
  Message* target = usage_target(messages.messages(), message_id);
  if (!target) return std::nullopt;
  auto attached = message_usage_of(usage);
  target->metadata.usage = attached;
  if (target->user_visible_content().content.empty()) return std::nullopt;
  return std::pair{target->id, std::move(attached)};
}

turn_types::AgentEvent ensure_message_event_id(turn_types::AgentEvent event) {
  if (auto* message = std::get_if<turn_types::MessageEvent>(&event))
    message->message = std::move(message->message).with_generated_id_if_missing();
  return event;
}

std::string agent_visible_message_text(const Message& message) {
  return message.agent_visible_content().as_concat_text();
}

Message project_message_for_user_event(const Message& message) { return message.user_visible_content(); }

}  // namespace nuvex::turn
