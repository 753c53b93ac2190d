#pragma once

// The state machine as the agent's turn engine: a user turn on the machine
// (the reply path has already taken the session's turn slot and stored the
// user message), and the taking up of a turn that stopped for tool
// confirmations.

#include <memory>
#include <optional>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "core/agents/agent.hpp"
#include "core/agents/types.hpp"
#include "core/turn/seam/engine.hpp"
#include "turn_types/events.hpp"

namespace nuvex::turn::machine {

class NuvexEngine final : public turn::seam::Engine {
 public:
  // Builds the machine's first run at once, from `turn`, so that a machine
  // that cannot be built fails here (the guard goes with the error); the
  // turn stream does the rest, each later run from the row read again.
  base::Result<turn_types::AgentEventStream> stream_state_machine_turn(std::shared_ptr<agents::Agent> agent,
                                                                       turn::TurnContext turn,
                                                                       const agents::types::SessionConfig& config,
                                                                       base::CancellationToken token,
                                                                       agents::ActiveTurnGuard guard) override;
  base::Result<std::optional<turn_types::AgentEventStream>> resume_state_machine_turn(
      std::shared_ptr<agents::Agent> agent, const agents::types::SessionConfig& config,
      base::CancellationToken token) override;
};

// Nothing while the state machine is switched off (the session is not even
// read), or when the stored turn has no question waiting for the user and
// no answer waiting to be applied. Otherwise takes the session's turn slot
// ("session already has an active turn"), registers the waiting questions so
// that their answers reach this turn, and returns the turn's stream: it runs
// the machine at once when an answer waits, else it first waits for the
// answers. The resumed turn reads the settings once, as a new turn does.
// Stores nothing itself. Errors: "Session <id> has no conversation", and the
// store's.
base::Result<std::optional<turn_types::AgentEventStream>> resume_state_machine_turn_inner(
    std::shared_ptr<agents::Agent> agent, const agents::types::SessionConfig& config,
    std::optional<base::CancellationToken> token);

}  // namespace nuvex::turn::machine
