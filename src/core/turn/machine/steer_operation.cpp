#include "core/turn/machine/steer_operation.hpp"

#include "core/hooks/hook_manager.hpp"

namespace nuvex::turn::machine {

SteerOperation::Result SteerOperation::run(const session::Session& session,
                                           const conversation::Conversation& conversation,
                                           agent_engine::Emitter& emitter) {
  const auto messages = NUVEX_TRY(agent_engine::operation::turn_since_kickoff(conversation));
  if (!agent_engine::operation::ends_turn(messages)) {
    const auto role = NUVEX_TRY(agent_engine::operation::last_effective_role(messages));
    if (role != conversation::EffectiveRole::Tool) return NuvexOperationResult();
  }
  if (!queue_) return NuvexOperationResult();
  auto steered = queue_->drain();
  if (steered.empty()) return NuvexOperationResult();

  NuvexStepResult answer;
  for (auto& message : steered) {
    // Marked as the classic loop marks it; the entry hook reads the mark and
    // leaves the prompt hook of a steered message to this operation.
    message.metadata.steer = true;
    if (hooks_) {
      hooks::HookContext context(hooks::HookEvent::UserPromptSubmit, session.id);
      context = std::move(context).with_message(message.as_concat_text());
      hooks_->emit(context, emitter.token());
    }
    answer.effects.emplace_back(agent_engine::ConversationEffect::append(emitter.message(std::move(message))));
  }
  return answer;
}

}  // namespace nuvex::turn::machine
