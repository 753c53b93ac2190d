#pragma once

// The one entry of a user turn on the session's agent.

#include <optional>
#include <string>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "core/turn/agent_names.hpp"
#include "provider_types/conversation/message.hpp"
#include "turn_types/events.hpp"

namespace nuvex::turn {

// Returns once the turn is set up (an elicitation answer delivered, a hidden
// message stored, hooks fired, a slash command run, the conversation
// loaded); the turn then runs on the task pool, at most one event ahead of
// the consumer. Cancelling `cancel_token` ends the turn after the running
// iteration is stored; dropping the stream stops it at its next wait and
// stores nothing more. One turn per session at a time: a second fails with
// "session already has an active turn". The agent must be held by a
// shared_ptr.
base::Result<turn_types::AgentEventStream> reply(Agent& agent, conversation::Message user_message,
                                                 types::SessionConfig session_config,
                                                 std::optional<base::CancellationToken> cancel_token = std::nullopt,
                                                 bool use_state_machine = false);

// Hands the elicitation answer `answer` carries to the tool call waiting for
// it, storing the answer once the claim is made.
base::Result<void> deliver_elicitation_answer(Agent& agent, const std::string& session_id,
                                              const conversation::Message& answer);

}  // namespace nuvex::turn
