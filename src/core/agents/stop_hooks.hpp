#pragma once

// The messages of a Stop hook that keeps a turn from ending: the denial the
// model sees, the notice the user sees, and the warning when the hooks have
// blocked more often than the cap allows. The Agent members that build the
// payload and run the hooks are declared in agent.hpp.

#include <cstdint>
#include <string_view>

#include "provider_types/conversation/message.hpp"

namespace nuvex::agents {

inline constexpr std::string_view STOP_HOOK_BLOCK_CAP_KEY = "NUVEX_STOP_HOOK_BLOCK_CAP";
inline constexpr std::uint32_t DEFAULT_STOP_HOOK_BLOCK_CAP = 8;

// A user message only the model sees, carrying the reason unchanged.
conversation::Message stop_hook_denial_context_message(std::string_view hook_name, std::string_view reason);
// An inline notice only the user sees.
conversation::Message stop_hook_denial_notification(std::string_view hook_name);
// An inline notice only the user sees, naming the cap and its setting.
conversation::Message stop_hook_block_cap_warning(std::string_view hook_name, std::uint32_t cap);

}  // namespace nuvex::agents
