#pragma once

// What a `TurnHandle` is made of: the entry of a user turn, the taking up of
// a paused machine turn, and the deliveries of the user's answers. Private
// to core/turn: a front end drives its turns through `TurnHandle`
// (turn_handle.hpp) and never calls these; tests of core/turn may, where a
// part is what they test.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "core/turn/agent_names.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/permission.hpp"
#include "turn_types/events.hpp"

namespace nuvex::turn {

// From turn_handle.hpp, which includes this file's users, not this file.
class TurnHandle;
enum class AfterCancel;

// Returns once the turn is set up (an elicitation answer delivered, a hidden
// message stored, hooks fired, a slash command run, the conversation
// loaded); the turn then runs on the task pool, at most one event ahead of
// the consumer. Cancelling `cancel_token` ends the turn after the running
// iteration is stored; dropping the stream stops it at its next wait and
// stores nothing more. One turn per session at a time: a second fails with
// "session already has an active turn". The agent must be held by a
// shared_ptr. `drained`: the consumer reads a cancelled turn to its end
// (`AfterCancel::Drain`), so the turn itself answers every call it cut off.
base::Result<turn_types::AgentEventStream> reply(Agent& agent, conversation::Message user_message,
                                                 types::SessionConfig session_config,
                                                 std::optional<base::CancellationToken> cancel_token = std::nullopt,
                                                 bool use_state_machine = false, bool drained = false);

// A handle over the stream of a turn started some other way (a foreground
// subagent's run of its stored session), so that it is pulled and answered
// like any other: `cancel` is the token that turn was started with.
TurnHandle handle_over(Agent& agent, std::string session_id, base::CancellationToken cancel, AfterCancel after_cancel,
                       turn_types::AgentEventStream stream);

// Hands the elicitation answer `answer` carries to the tool call waiting for
// it, storing the answer once the claim is made.
base::Result<void> deliver_elicitation_answer(Agent& agent, const std::string& session_id,
                                              const conversation::Message& answer);

// Brings the user's answer about a tool call to whoever waits for it: a
// provider that answers permissions itself, a waiting turn, or a paused
// state-machine turn through the session.
base::Result<void> submit_tool_confirmation(Agent& agent, std::string_view session_id, std::string_view request_id,
                                            conversation::Permission permission);

// After the parent's turn was cancelled: records in the parent session which
// foreground subagents were still pending. Failures are logged.
void cancel_foreground_subagents(Agent& agent, std::string_view parent_session_id);

namespace seam {

// The registered engine's `resume_state_machine_turn`, with a new token when
// none is given; nothing while the state machine is switched off or no
// engine is registered.
base::Result<std::optional<turn_types::AgentEventStream>> resume_turn(std::shared_ptr<Agent> agent,
                                                                      const types::SessionConfig& config,
                                                                      std::optional<base::CancellationToken> token);

}  // namespace seam

}  // namespace nuvex::turn
