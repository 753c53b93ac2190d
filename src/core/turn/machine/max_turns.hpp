#pragma once

// The turn limit of a state-machine turn: how often the model may answer
// between two user messages. From half the limit on the model is told how
// much of it is used; at the limit the turn ends with the classic loop's
// turn-limit message, or in error when the session's recipe asks for a
// structured answer that has not come (a final-output call in the last
// reply the limit allows is still run and its answer given). A subagent's
// session keeps the notice, which its runner reads as the task's failure.

#include <cstdint>
#include <span>
#include <string_view>

#include "core/turn/machine/types.hpp"

namespace nuvex::turn::machine {

// The model's answers since the turn's kickoff: each run of consecutive
// assistant messages that holds a reply of the model (one with an inference
// record) counts once; any user message (a tool result too) ends a run.
// Assistant messages the operations wrote themselves (a command's answer, a
// question to the user, a shell request of the user's) are no model call, so
// they neither count nor end a run.
std::uint64_t turns_used(std::span<const conversation::Message> messages);

class MaxTurnsOperation : public NuvexOperation {
 public:
  explicit MaxTurnsOperation(std::uint32_t limit) : limit_(limit) {}

  std::string_view name() const override { return "max_turns"; }
  Result run(const session::Session& session, const conversation::Conversation& conversation,
             agent_engine::Emitter& emitter) override;
  base::Result<std::vector<std::string>> moim_parts(const session::Session& session,
                                                    const conversation::Conversation& conversation) override;

 private:
  std::uint32_t limit_;
};

}  // namespace nuvex::turn::machine
