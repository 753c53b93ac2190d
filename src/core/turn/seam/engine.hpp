#pragma once

// Where the state-machine turn engine plugs into the agent. The engine is
// built elsewhere and registers itself; until one is registered a reply
// asking for it runs the classic loop.

#include <memory>
#include <optional>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "core/agents/tool_confirmation_coordinator.hpp"
#include "core/agents/types.hpp"
#include "core/turn/agent_names.hpp"
#include "core/turn/turn_context.hpp"
#include "turn_types/events.hpp"

namespace nuvex::turn::seam {

// NUVEX_STATE_MACHINE from the process environment: exactly "1", "yes",
// "true" or "TRUE".
bool enabled();

class Engine {
 public:
  virtual ~Engine() = default;
  // Builds the session's machine and starts its turn from `turn`, whose row
  // already holds the stored user message. The stream holds `guard` (and
  // the turn's lease in it) until it ends. Fails when the machine cannot be
  // built.
  virtual base::Result<turn_types::AgentEventStream> stream_state_machine_turn(std::shared_ptr<Agent> agent,
                                                                               TurnContext turn,
                                                                               const types::SessionConfig& config,
                                                                               base::CancellationToken token,
                                                                               ActiveTurnGuard guard) = 0;
  // Takes up the session's turn that stopped for tool confirmations: its
  // stream, nothing when no question waits and no answer waits to be
  // applied. Takes the session's turn slot itself ("session already has an
  // active turn"). An engine that cannot pause a turn has none to take up.
  virtual base::Result<std::optional<turn_types::AgentEventStream>> resume_state_machine_turn(
      std::shared_ptr<Agent> /*agent*/, const types::SessionConfig& /*config*/, base::CancellationToken /*token*/) {
    return std::optional<turn_types::AgentEventStream>();
  }
};

// Process-wide; null unregisters. Thread-safe.
void register_engine(std::shared_ptr<Engine> engine);
std::shared_ptr<Engine> registered_engine();

// Taking up a paused turn (`resume_turn`) belongs to `TurnHandle::resume`;
// it is declared with the handle's parts.

}  // namespace nuvex::turn::seam
