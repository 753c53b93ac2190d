#pragma once

// Stand-ins for operations other branches provide; removed when they land.

#include <optional>
#include <string>

#include "core/agents/agent.hpp"
#include "core/hooks/hook_manager.hpp"

namespace nuvex::agents::interim {

using conversation::Message;

inline std::string agent_visible_message_text(const Message& message) {
  return message.agent_visible_content().as_concat_text();
}

inline Message push_message_with_id(conversation::Conversation& conversation, Message message) {
  message = std::move(message).with_generated_id_if_missing();
  conversation.push(message);
  return message;
}

inline base::Result<Message> persist_message_with_id(const session::SessionManager& sessions,
                                                     const std::string& session_id, Message message) {
  message = std::move(message).with_generated_id_if_missing();
  NUVEX_TRY(sessions.add_message(session_id, message, {}));
  return message;
}

inline base::Result<Message> persist_and_push_message_with_id(conversation::Conversation& conversation,
                                                              const session::SessionManager& sessions,
                                                              const std::string& session_id, Message message) {
  auto stored = NUVEX_TRY(persist_message_with_id(sessions, session_id, std::move(message)));
  conversation.push(stored);
  return stored;
}

inline std::optional<std::pair<std::string, conversation::MessageUsage>> attach_turn_usage(
    conversation::Conversation& messages, const conversation::ProviderUsage& usage,
    const std::optional<std::string>& message_id) {
  auto& list = messages.messages();
  Message* target = nullptr;
  for (auto it = list.rbegin(); it != list.rend() && message_id; ++it)
    if (it->role == conversation::Role::Assistant && it->id == message_id) {
      target = &*it;
      break;
    }
  for (auto it = list.rbegin(); it != list.rend() && !target; ++it)
    if (it->role == conversation::Role::Assistant) target = &*it;
  if (!target) return std::nullopt;
  conversation::MessageUsage mu;
  mu.input_tokens = usage.usage.input_tokens;
  mu.output_tokens = usage.usage.output_tokens;
  mu.total_tokens = usage.usage.total_tokens;
  mu.cache_read_tokens = usage.usage.cache_read_input_tokens;
  mu.cache_write_tokens = usage.usage.cache_write_input_tokens;
  mu.cost = usage.cost;
  mu.cost_source = usage.cost_source;
  target->metadata.usage = mu;
  if (target->user_visible_content().content.empty()) return std::nullopt;
  return std::make_pair(target->id.value_or(""), mu);
}

inline base::Result<conversation::ProviderUsage> update_session_metrics(Agent& agent, const std::string& session_id,
                                                                        const std::optional<std::string>& schedule_id,
                                                                        const conversation::ProviderUsage& usage,
                                                                        std::optional<std::int32_t> compaction) {
  conversation::Usage current = usage.usage;
  if (compaction) {
    current = {};
    current.input_tokens = compaction;
    current.total_tokens = compaction;
  }
  conversation::MessageUsage call;
  call.input_tokens = usage.usage.input_tokens;
  call.output_tokens = usage.usage.output_tokens;
  call.total_tokens = usage.usage.total_tokens;
  call.is_compaction = compaction.has_value();
  NUVEX_TRY(
      agent.config.session_manager->record_usage_metrics(session_id, schedule_id, current, usage.model, call, {}));
  return usage;
}

inline base::Result<void> persist_turn_context_if_changed(std::optional<Message>, conversation::Conversation&,
                                                          const session::SessionManager&, const std::string&) {
  return {};
}

struct StopHookBlock {
  std::string hook_name;
  std::string reason;
};

inline std::optional<StopHookBlock> emit_stop_hook_blocking(Agent&, const std::string&, const std::string&,
                                                            const std::string&) {
  return std::nullopt;
}
inline std::uint32_t stop_hook_block_cap() { return 8; }
inline Message stop_hook_denial_context_message(const std::string& name, const std::string& reason) {
  Message m = Message::user().with_text("Stop hook `" + name + "` blocked ending this turn:\n\n" + reason +
                                        "\n\nAddress this policy hook denial before trying to stop again.");
  m.metadata.user_visible = false;
  return m;
}
inline Message stop_hook_denial_notification(const std::string& name) {
  return Message::assistant().with_system_notification(conversation::SystemNotificationType::InlineMessage,
                                                       "Stop hook `" + name + "` blocked ending this turn.");
}
inline Message stop_hook_block_cap_warning(const std::string& name, std::uint32_t cap) {
  return Message::assistant().with_system_notification(
      conversation::SystemNotificationType::InlineMessage,
      "Stop hook `" + name + "` blocked the turn from ending more than " + std::to_string(cap) + " consecutive times");
}
inline hooks::HookContext stop_hook_context(const std::string& session_id, const std::string& output,
                                            const std::string& working_dir) {
  hooks::HookContext context(hooks::HookEvent::Stop, session_id);
  context.last_assistant_message = output;
  context.working_dir = working_dir;
  return context;
}

struct CommandOutcome {
  std::optional<Message> reply;
};
inline base::Result<std::optional<Message>> execute_command(Agent&, const std::string&, const std::string&) {
  return std::optional<Message>{};
}
inline bool command_starts_turn(const std::string&) { return false; }
inline std::string command_argument(const std::string&) { return {}; }

}  // namespace nuvex::agents::interim
