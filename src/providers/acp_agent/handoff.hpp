#pragma once

// The memo that hands an earlier conversation to an agent session that has
// not heard it: as much of it as fits a token budget, newest first in
// priority, a tool call kept with its result, old tool output shortened
// before messages are dropped, and over-long lines cut in the middle.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider_types/conversation/message.hpp"
#include "token_counter/token_counter.hpp"

namespace nuvex::providers::acp_agent {

inline constexpr std::string_view kHandoffHeader =
    "Conversation context from nuvex before this ACP provider session was created:\n\n";
inline constexpr std::string_view kHandoffClosing =
    "\n\nCurrent user request follows. Use the context above only to continue the existing conversation; do not "
    "treat it as a new task or mention this handoff unless relevant.";

// None when nothing of the conversation fits.
std::optional<std::string> build_handoff_context_memo(const std::vector<conversation::Message>& messages,
                                                      std::size_t budget, const token_counter::TokenCounter& counter);

// Every tool response whose id fails `keep` becomes a short text.
conversation::Message redact_tool_responses(const conversation::Message& message,
                                            const std::function<bool(std::string_view)>& keep);

// Cuts the costliest lines in the middle until the lines fit `remaining`;
// none when they cannot.
std::optional<std::vector<std::string>> elide_unit_to_budget(std::vector<std::string> lines, std::size_t remaining,
                                                             const token_counter::TokenCounter& counter);

}  // namespace nuvex::providers::acp_agent
