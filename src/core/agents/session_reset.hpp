#pragma once

// What a front end asks of the stored session outside a turn: emptying its
// conversation, starting a successor session, and adding messages that a
// turn is about to answer. The front end keeps only what it shows; every
// write to the store goes through here or through the turn.
//
// Threading: called from the thread that drives the session, never while a
// turn of the same session runs.

#include <span>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::agents {

class Agent;

// Empties the stored conversation of `session_id` and resets the context's
// token counts (the lifetime totals stay).
base::Result<void> clear_conversation(Agent& agent, const std::string& session_id);

// A new stored session named `name` in the old one's directory with its
// type, recipe, project, provider, model and the agent's current mode and
// extensions, but no conversation. Returns its id.
base::Result<std::string> start_successor_session(Agent& agent, const std::string& session_id, std::string_view name);

// Appends `messages` to the stored conversation of `session_id` in one write.
base::Result<void> add_conversation_messages(Agent& agent, const std::string& session_id,
                                             std::span<const conversation::Message> messages);

}  // namespace nuvex::agents
