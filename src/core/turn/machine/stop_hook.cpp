#include "core/turn/machine/stop_hook.hpp"

#include <algorithm>
#include <vector>

#include "core/hooks/hook_manager.hpp"
#include "core/turn/stop_hooks.hpp"

namespace nuvex::turn::machine {

using conversation::Message;

std::string StopHookOperation::trailing_assistant_text(std::span<const Message> messages) {
  std::size_t start = messages.size();
  while (start > 0 && messages[start - 1].role == conversation::Role::Assistant) --start;
  std::string text;
  for (const auto& message : messages.subspan(start))
    if (message.metadata.user_visible) text += message.user_visible_content().as_concat_text();
  return text;
}

StopHookOperation::Result StopHookOperation::run(const session::Session& session,
                                                 const conversation::Conversation& conversation,
                                                 agent_engine::Emitter& emitter) {
  const auto messages = NUVEX_TRY(agent_engine::operation::turn_since_kickoff(conversation));
  if (!agent_engine::operation::ends_turn(messages)) return NuvexOperationResult();
  if (!hooks_) return NuvexStepResult{.effects = {}, .operation = {}, .done = true};

  auto context = turn::stop_hook_context(session.id, trailing_assistant_text(messages), session.working_dir.string());
  // An answer the user saw nothing of gives the hooks no text at all.
  if (context.last_assistant_message && context.last_assistant_message->empty()) context.last_assistant_message.reset();
  auto outcome = hooks_->emit_blocking_with_outcome(context, emitter.token());
  turn::bound_hook_reason(outcome, session.id);
  if (!outcome.blocked) return NuvexStepResult{.effects = {}, .operation = {}, .done = true};
  const auto& block = *outcome.blocked;

  const auto blocks = static_cast<std::size_t>(std::ranges::count_if(
      messages, [this](const Message& m) { return message_meta(m, STOP_HOOK_DENIED_NOTE).has_value(); }));
  if (blocks < block_cap_) {
    Message denial = turn::stop_hook_denial_context_message(block.hook_name, block.reason);
    set_message_meta(denial, STOP_HOOK_DENIED_NOTE, base::Json(true));
    // Shown, never stored: the stored denial is the model's to read.
    (void)emitter.message(turn::stop_hook_denial_notification(block.hook_name));
    return NuvexStepResult{
        .effects = {agent_engine::ConversationEffect::append(std::move(denial))}, .operation = {}, .done = false};
  }
  auto warning = emitter.message(turn::stop_hook_block_cap_warning(block.hook_name, block_cap_));
  return NuvexStepResult{
      .effects = {agent_engine::ConversationEffect::append(std::move(warning))}, .operation = {}, .done = true};
}

}  // namespace nuvex::turn::machine
