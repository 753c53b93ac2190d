#pragma once

// What a turn engine reads off the end of a conversation when the model's
// answer came back empty.

#include <span>

#include "provider_types/conversation/message.hpp"

namespace nuvex::turn::state_machine::inference {

// True when the last message holds at least one tool response and every
// tool response in it succeeded (no protocol error, not flagged as an
// error). False for an empty list.
bool ends_with_successful_tool_response(std::span<const conversation::Message> messages);

}  // namespace nuvex::turn::state_machine::inference
