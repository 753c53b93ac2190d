#pragma once

// Moves what the user steered into a running turn (`Agent::steer`) into the
// conversation at a safe point: right after tool results, or when the model
// has just given its final answer (so it answers the steer in the same
// turn). While the model is still to reply to the kickoff or to its own
// tool requests, queued messages wait.
//
// Threading: the queue is shared with `Agent::steer`, which may add to it at
// any moment; its lock is held only while it is emptied.

#include <memory>
#include <string_view>

#include "core/agents/agent.hpp"
#include "core/turn/machine/types.hpp"

namespace nuvex::hooks {
class HookManager;
}

namespace nuvex::turn::machine {

inline constexpr std::string_view STEER_OPERATION = "steer";

class SteerOperation final : public NuvexOperation {
 public:
  // `queue`: the session's steering queue (`Agent::steering_queue`). Null
  // `hooks`: no rules.
  SteerOperation(std::shared_ptr<agents::MessageQueue> queue, std::shared_ptr<const hooks::HookManager> hooks)
      : queue_(std::move(queue)), hooks_(std::move(hooks)) {}

  std::string_view name() const override { return STEER_OPERATION; }
  Result run(const session::Session& session, const conversation::Conversation& conversation,
             agent_engine::Emitter& emitter) override;

 private:
  std::shared_ptr<agents::MessageQueue> queue_;
  std::shared_ptr<const hooks::HookManager> hooks_;
};

}  // namespace nuvex::turn::machine
