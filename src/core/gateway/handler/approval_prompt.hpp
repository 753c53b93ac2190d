#pragma once

// What a chat user reads when a gateway turn waits for a tool approval, and
// how many model calls a gateway turn may make.

#include <cstdint>
#include <string>

#include "provider_types/conversation/message.hpp"

namespace nuvex::config {
class Config;
}

namespace nuvex::gateway {

// The reply words are listed at the end because the chat has no buttons:
// the user's next message is read as the answer.
std::string approval_prompt(const conversation::ToolConfirmationAction& confirmation);

// NUVEX_GATEWAY_MAX_TURNS, else NUVEX_MAX_TURNS, else 5: a chat user cannot
// interrupt a turn, so it does not get the agent's own allowance of 1000.
std::uint32_t gateway_max_turns(const config::Config& config);

}  // namespace nuvex::gateway
