#pragma once

// The texts chat recall hands the model: a session's opening and closing
// messages, and search matches grouped by session.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/session/chat_history_search.hpp"
#include "mcp_sdk/types.hpp"
#include "provider_types/conversation/conversation.hpp"

namespace nuvex::tools::chatrecall {

// The number of messages the model may see (agent-visible, not turn
// context) and the first three and last three of them; nothing when there
// are none.
std::optional<std::pair<std::size_t, std::string>> format_agent_visible_excerpt(
    const conversation::Conversation& conversation);

// "Found ..." followed by each session and its matches, newest first, as
// the search returned them. `results` holds at least one match.
std::string format_search_results(std::string_view query, const session::ChatRecallResults& results);

// One text content meant for the assistant alone.
mcp::Content agent_only_history(std::string text);

}  // namespace nuvex::tools::chatrecall
