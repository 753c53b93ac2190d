#pragma once

// The last word before a state-machine turn ends: a goal set with "/goal"
// gets one reminder per turn, a grind goal set with "/grind" sends the model
// back at every stop, and a recipe with a retry section has its success
// checks run, the turn rewound to its kickoff and run again while checks
// fail and retries are left. Also answers "/goal" and "/grind".
//
// The checks and the clean-up command are the classic loop's recipe
// commands: run in the session's folder in a process group of their own,
// killed on time-out or when the turn is cancelled, and outside auto mode
// each first gets the approval a "shell" call would get, the question going
// out through the turn's emitter while `run` waits for the answer.
//
// The retry count lives in the conversation, as the note `attempts` on the
// kickoff of the rewound turn; the goals belong to the agent and outlive
// turns.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "core/turn/machine/types.hpp"

namespace nuvex::agents {
class Agent;
}

namespace nuvex::turn::machine {

inline constexpr std::string_view RETRY_OPERATION = "retry";
inline constexpr std::string_view GOAL_NO_KICKOFF = "slash command conversation has no kickoff message";

class RetryOperation final : public NuvexOperation {
 public:
  // `agent`: whose goal and grind goal are read and changed, and who
  // approves recipe commands. The time limits apply when the recipe's retry
  // section sets none.
  RetryOperation(std::shared_ptr<agents::Agent> agent, std::chrono::seconds success_timeout,
                 std::chrono::seconds on_failure_timeout);
  // The limits as the settings give them, in seconds (capped where deadline
  // arithmetic stays safe).
  static std::shared_ptr<RetryOperation> for_agent(std::shared_ptr<agents::Agent> agent,
                                                   std::uint64_t success_timeout_seconds,
                                                   std::uint64_t on_failure_timeout_seconds);

  std::string_view name() const override { return RETRY_OPERATION; }

  // "goal" and "grind": show, clear or set the goal.
  Result run_command(std::string_view command, std::string_view args, const session::Session& session,
                     const conversation::Conversation& conversation, agent_engine::Emitter& emitter) override;
  // Only when the model's last message would end the turn.
  Result run(const session::Session& session, const conversation::Conversation& conversation,
             agent_engine::Emitter& emitter) override;

  // The resets the recipe had in this turn: the note on the turn's first
  // message, 0 when absent or not a count.
  std::uint32_t attempts(std::span<const conversation::Message> turn) const;

  // "Retry logic encountered an error: <error>", shown to the user only.
  static conversation::Message retry_error(std::string_view error);

 private:
  std::shared_ptr<agents::Agent> agent_;
  std::chrono::seconds success_timeout_;
  std::chrono::seconds on_failure_timeout_;
};

}  // namespace nuvex::turn::machine
