#pragma once

// Bringing the user's answer about a tool call to whoever waits for it.

#include <string_view>

#include "base/error.hpp"
#include "core/turn/agent_names.hpp"
#include "provider_types/conversation/permission.hpp"

namespace nuvex::turn {

// A provider that answers permissions itself, a waiting turn, or a paused
// state-machine turn through the session.
base::Result<void> submit_tool_confirmation(Agent& agent, std::string_view session_id, std::string_view request_id,
                                            conversation::Permission permission);

}  // namespace nuvex::turn
