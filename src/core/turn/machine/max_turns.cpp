#include "core/turn/machine/max_turns.hpp"

#include <fmt/format.h>

#include <limits>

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

MaxTurnsOperation::Result MaxTurnsOperation::run(const session::Session&,
                                                 const conversation::Conversation& conversation,
                                                 agent_engine::Emitter& emitter) {
  const auto turn = NUVEX_TRY(agent_engine::operation::turn_since_kickoff(conversation));
  if (turns_used(turn) < limit_) return NuvexOperationResult();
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
