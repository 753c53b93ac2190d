#pragma once

// The messages of a Stop hook that keeps a turn from ending: the denial the
// model sees, the notice the user sees, and the warning when the hooks have
// blocked more often than the cap allows. The Agent members that build the
// payload and run the hooks are declared in agent.hpp.

#include <cstdint>
#include <string_view>

#include "core/hooks/hook_context.hpp"
#include "core/hooks/hook_manager.hpp"
#include "core/turn/agent_names.hpp"
#include "provider_types/conversation/message.hpp"

namespace nuvex::turn {

inline constexpr std::string_view STOP_HOOK_BLOCK_CAP_KEY = "NUVEX_STOP_HOOK_BLOCK_CAP";
inline constexpr std::uint32_t DEFAULT_STOP_HOOK_BLOCK_CAP = 8;

// A user message only the model sees, carrying the reason as given.
conversation::Message stop_hook_denial_context_message(std::string_view hook_name, std::string_view reason);
// An inline notice only the user sees.
conversation::Message stop_hook_denial_notification(std::string_view hook_name);
// An inline notice only the user sees, naming the cap and its setting.
conversation::Message stop_hook_block_cap_warning(std::string_view hook_name, std::uint32_t cap);

// How often Stop hooks may block one reply from ending:
// NUVEX_STOP_HOOK_BLOCK_CAP, 8 when unset or unreadable.
std::uint32_t stop_hook_block_cap();
// The Stop payload: session id, the turn's output text and the working
// directory (ill-formed UTF-8 replaced, so the payload can be written).
hooks::HookContext stop_hook_context(std::string_view session_id, std::string_view output_text,
                                     std::string_view working_dir);
// A stopping chain's reason, the hook's own text, bounded as a tool's output
// is before it reaches the model: over the tool response limit it goes to a
// file of the session's folder and the notice takes its place.
void bound_hook_reason(hooks::HookChainOutcome& outcome, std::string_view session_id);
// Runs the Stop hooks in order up to the first that blocks; a hook's own
// failure is the hook manager's to handle. The reason comes bounded.
// Cancelling `token` kills a hook still running.
hooks::HookChainOutcome emit_stop_hook_blocking(const Agent& agent, std::string_view session_id,
                                                std::string_view output_text, std::string_view working_dir,
                                                const base::CancellationToken& token);

}  // namespace nuvex::turn
