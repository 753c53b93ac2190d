#pragma once

// Helpers the state-machine turn's operations share over a stored
// conversation.

#include <optional>
#include <vector>

#include "base/error.hpp"
#include "provider_types/conversation/conversation.hpp"

namespace nuvex::turn::state_machine::operation {

// The messages of the current turn: from its kickoff to the end. The kickoff
// is the last user message that is shown to the user and answers nothing:
// it carries no tool response and no answer to a tool confirmation (an
// answer belongs to the turn that asked). Errors: "state machine
// conversation has no kickoff message".
base::Result<std::vector<conversation::Message>> messages_since_kickoff(const conversation::Conversation& conversation);

// The kind of the error the last message carries; none for an empty
// conversation or a last message without an error block.
std::optional<conversation::MessageErrorKind> trailing_error(const conversation::Conversation& conversation);

}  // namespace nuvex::turn::state_machine::operation
