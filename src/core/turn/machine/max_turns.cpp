#include "core/turn/machine/max_turns.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "core/agents/final_output_reminders.hpp"
#include "core/turn/machine/pending_requests.hpp"
#include "core/turn/machine/recipe.hpp"
#include "core/turn/subagent_handler.hpp"

namespace nuvex::turn::machine {

std::uint64_t turns_used(std::span<const conversation::Message> messages) {
  std::uint64_t used = 0;
  bool in_run = false;
  for (const auto& message : messages) {
    if (message.role != conversation::Role::Assistant) {
      in_run = false;
    } else if (message.metadata.inference && !in_run) {
      ++used;
      in_run = true;
    }
  }
  return used;
}

MaxTurnsOperation::Result MaxTurnsOperation::run(const session::Session& session,
                                                 const conversation::Conversation& conversation,
                                                 agent_engine::Emitter& emitter) {
  const auto turn = NUVEX_TRY(agent_engine::operation::turn_since_kickoff(conversation));
  if (turns_used(turn) < limit_) return NuvexOperationResult();
  if (NUVEX_TRY(RecipeOperation::final_output(session))) {
    // The recipe's answer, given in the last reply the limit allows, is
    // still taken and handed over by the recipe operation.
    const auto pending = pending_advertised_tool_requests(turn);
    if (agents::FinalOutputTool::successful_output(turn) || std::ranges::any_of(pending, [](const auto& p) {
          return p.request.tool_call && p.request.tool_call->name == agents::FINAL_OUTPUT_TOOL_NAME;
        }))
      return NuvexOperationResult();
    // Without it the turn failed: the limit's question is no result. A
    // subagent's run keeps the notice: its runner fails the task itself when
    // the answer is missing, naming the limit and the last response.
    if (session.session_type != session::SessionType::SubAgent) {
      NuvexStepResult failed;
      failed.effects.push_back(agent_engine::EffectTraits<NuvexEffect>::conversation(
          agent_engine::ConversationEffect::append(emitter.message(conversation::Message::assistant().with_error(
              agents::final_output_tool::final_output_turn_limit_message(limit_))))));
      failed.done = true;
      return NuvexOperationResult(std::move(failed));
    }
  }
  auto notice = emitter.message(conversation::Message::assistant().with_text(turn::MAX_TURNS_NOTICE));
  NuvexStepResult answer;
  answer.effects.push_back(agent_engine::EffectTraits<NuvexEffect>::conversation(
      agent_engine::ConversationEffect::append(std::move(notice))));
  answer.done = true;
  return NuvexOperationResult(std::move(answer));
}

base::Result<std::vector<std::string>> MaxTurnsOperation::moim_parts(const session::Session&,
                                                                     const conversation::Conversation& conversation) {
  const auto turn = NUVEX_TRY(agent_engine::operation::turn_since_kickoff(conversation));
  const std::uint64_t used = turns_used(turn);
  if (limit_ == 0) return std::vector<std::string>();
  const bool half_reached =
      used > std::numeric_limits<std::uint64_t>::max() / 2 || used * 2 >= static_cast<std::uint64_t>(limit_);
  if (!half_reached) return std::vector<std::string>();
  return std::vector<std::string>{fmt::format("<turn-budget>{}/{} used</turn-budget>", used, limit_)};
}

}  // namespace nuvex::turn::machine
