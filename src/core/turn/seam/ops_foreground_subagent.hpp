#pragma once

// The conversation's record of foreground subagents: announced by a
// successful tool response whose metadata holds "foreground_subagent": true
// and "subagent_session_id", settled by an operation note under
// "foreground_subagent" ("delivered": an id, or "cancelled": a list of ids).

#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "provider_types/conversation/message.hpp"

namespace nuvex::turn::seam::ops_foreground_subagent {

inline constexpr std::string_view OPERATION_ID = "foreground_subagent";

// Every id a "delivered" or "cancelled" note names.
std::set<std::string> delivered_or_cancelled_ids(std::span<const conversation::Message> messages);

// The announced ids in conversation order, each once, without the settled ones.
std::vector<std::string> pending_subagents(std::span<const conversation::Message> messages);

// A user message only the model sees, one line per pending subagent, noted
// "cancelled" with their ids; none when nothing is pending.
std::optional<conversation::Message> subagent_cancelled_message(std::span<const conversation::Message> messages);

}  // namespace nuvex::turn::seam::ops_foreground_subagent
