#pragma once

// A state-machine turn as one event stream: the machine runs, and when a run
// stopped to ask the user about tool calls the stream registers those
// questions, waits until every one is answered and runs the machine again,
// until a run asks nothing more.
//
// Threading: everything happens in the consumer's `next` calls; the runs
// themselves produce on their own threads. Answers arrive from other
// threads through the session's confirmation state. The stream owns the
// turn's guard until it ends, fails or is dropped, so the session's one
// turn slot stays taken while the turn waits.

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "core/agents/tool_confirmation_coordinator.hpp"
#include "provider_types/conversation/message.hpp"
#include "turn_types/events.hpp"

namespace nuvex::turn::machine {

// Starts one run of the session's machine (a fresh machine each time). It may
// hand back an empty run when the stored turn has nothing left to take up.
using RunStarter = std::function<base::Result<turn_types::AgentEventStream>()>;

// The ids of the questions about tool calls the message asks the user, in
// block order.
std::vector<std::string> tool_confirmation_request_ids(const conversation::Message& message);

// `first` is the turn's first run; without one the stream starts by waiting
// for the answers already registered. Cancelling `token` while waiting
// yields the error "state-machine turn cancelled" and ends the stream; the
// registered questions then stay, so a later resume still finds them. The
// two normal ends (a run that asked nothing, or answers that decided
// nothing) clear them.
turn_types::AgentEventStream turn_stream(RunStarter start_run,
                                         std::shared_ptr<agents::SessionToolConfirmationState> confirmations,
                                         base::CancellationToken token, agents::ActiveTurnGuard guard,
                                         std::optional<turn_types::AgentEventStream> first);

// A turn taken up again after answers came in while nobody waited: with
// `run_now` the first pull starts a run (its failure is the only item),
// otherwise the stream starts by waiting, as `turn_stream` without a first
// run does. `questions_waiting`: the stored turn still has questions without
// answers (registered by the caller), so a run that applied the answers
// already given is followed by a wait for the others, not by the end.
turn_types::AgentEventStream resume_stream(RunStarter start_run,
                                           std::shared_ptr<agents::SessionToolConfirmationState> confirmations,
                                           base::CancellationToken token, agents::ActiveTurnGuard guard, bool run_now,
                                           bool questions_waiting);

}  // namespace nuvex::turn::machine
