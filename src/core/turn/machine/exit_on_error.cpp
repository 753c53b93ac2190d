#include "core/turn/machine/exit_on_error.hpp"

namespace nuvex::turn::machine {

ExitOnErrorOperation::Result ExitOnErrorOperation::run(const session::Session&,
                                                       const conversation::Conversation& conversation,
                                                       agent_engine::Emitter&) {
  // The last message of the whole conversation, not of the turn only.
  if (!agent_engine::operation::trailing_error(conversation)) return NuvexOperationResult();
  NuvexStepResult answer;
  answer.done = true;
  return NuvexOperationResult(std::move(answer));
}

}  // namespace nuvex::turn::machine
