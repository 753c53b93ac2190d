#include "core/turn/stop_hooks.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "core/agents/agent.hpp"
#include "core/agents/large_response_handler.hpp"
#include "core/hooks/hook_manager.hpp"
#include "store/config/config.hpp"

namespace nuvex::turn {

using conversation::Message;
using conversation::SystemNotificationType;

Message stop_hook_denial_context_message(std::string_view hook_name, std::string_view reason) {
  conversation::MessageMetadata metadata;
  metadata.user_visible = false;
  metadata.agent_visible = true;
  return Message::user()
      .with_text(fmt::format("Stop hook `{}` blocked ending this turn:\n\n{}\n\nAddress this policy hook denial "
                             "before trying to stop again.",
                             hook_name, reason))
      .with_metadata(metadata);
}

Message stop_hook_denial_notification(std::string_view hook_name) {
  return Message::assistant().with_system_notification(
      SystemNotificationType::InlineMessage, fmt::format("Stop hook `{}` blocked ending this turn.", hook_name));
}

Message stop_hook_block_cap_warning(std::string_view hook_name, std::uint32_t cap) {
  return Message::assistant().with_system_notification(
      SystemNotificationType::InlineMessage,
      fmt::format("Stop hook `{}` blocked the turn from ending more than {} consecutive times \u2014 overriding and "
                  "ending turn to avoid an infinite loop. Set {} to raise this limit.",
                  hook_name, cap, STOP_HOOK_BLOCK_CAP_KEY));
}

std::uint32_t stop_hook_block_cap() {
  auto cap = config::Config::global().get_param<std::uint32_t>(STOP_HOOK_BLOCK_CAP_KEY);
  return cap ? *cap : DEFAULT_STOP_HOOK_BLOCK_CAP;
}

hooks::HookContext stop_hook_context(std::string_view session_id, std::string_view output_text,
                                     std::string_view working_dir) {
  hooks::HookContext context(hooks::HookEvent::Stop, std::string(session_id));
  if (!output_text.empty()) context.last_assistant_message = std::string(output_text);
  context.working_dir = base::to_valid_utf8(working_dir);
  return context;
}

void bound_hook_reason(hooks::HookChainOutcome& outcome, std::string_view session_id) {
  if (outcome.blocked)
    outcome.blocked->reason = agents::large_response_handler::store_when_long(std::move(outcome.blocked->reason),
                                                                              "The reason the hook gave", session_id);
}

hooks::HookChainOutcome emit_stop_hook_blocking(const agents::Agent& agent, std::string_view session_id,
                                                std::string_view output_text, std::string_view working_dir,
                                                const base::CancellationToken& token) {
  // A snapshot: hooks loaded meanwhile take effect at the next attempt.
  const auto hooks = agent.hook_manager();
  if (!hooks) return {};
  auto outcome = hooks->emit_blocking_with_outcome(stop_hook_context(session_id, output_text, working_dir), token);
  bound_hook_reason(outcome, session_id);
  return outcome;
}

}  // namespace nuvex::turn
