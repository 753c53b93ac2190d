#pragma once

// What a stored conversation says about tool confirmations and open tool
// requests: read by the session loader of the protocol server and by the
// resumption of a paused state-machine turn.

#include <span>
#include <vector>

#include "provider_types/conversation/conversation.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::turn::machine {

namespace tool_confirmation {

// The confirmation questions of the current turn (from its kickoff, or from
// the start when there is none) that still wait for the user: neither
// answered by the user nor made moot by a tool response for their id.
std::vector<conversation::ToolConfirmationRequest> pending_tool_confirmations(
    const conversation::Conversation& conversation);

// Among the messages of the current turn (all when there is no kickoff), a
// request without a tool response was both asked about and answered: the
// answer waits to be applied.
bool has_unapplied_tool_confirmation_response(const conversation::Conversation& conversation);

}  // namespace tool_confirmation

// A tool request among `turn` still lacks a tool response with its id among
// them.
bool awaits_tool_responses(std::span<const conversation::Message> turn);

}  // namespace nuvex::turn::machine
