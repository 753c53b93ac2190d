#pragma once

// The conversation's record of a user's answer to an elicitation.

#include <string>

#include "core/action_required/action_required_manager.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::elicitation {

// A user message with a generated id, hidden from the user and sent to the
// model, holding one elicitation-response action: the accepted content as
// "user_data" (an empty object for a decline or a cancel) and the action
// "accept", "decline" or "cancel". The answering side appends it to the
// session before it submits its claim.
conversation::Message generated_elicitation_response_message(const std::string& request_id,
                                                             const action_required::ElicitationOutcome& outcome);

}  // namespace nuvex::elicitation
