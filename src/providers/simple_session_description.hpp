#pragma once

// Session titles for providers that drive a local agent program: starting
// the program just to name a session would cost more than the name is worth,
// so the title is the first words of the user's text.

#include <expected>
#include <string_view>
#include <utility>
#include <vector>

#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/usage.hpp"
#include "provider_types/provider_error.hpp"

namespace nuvex::providers {

// The markers and instruction of the session store's naming request, which
// the description reads back.
inline constexpr std::string_view kNamingBeginMarker = "---BEGIN USER MESSAGES---";
inline constexpr std::string_view kNamingEndMarker = "---END USER MESSAGES---";
inline constexpr std::string_view kNamingInstruction = "Generate a short title for the above messages.";

// `messages` is the naming request of the session store; the user section
// between its markers is what gets described, its hints never. The reply has
// the shape of `Provider::complete`'s, with usage counts absent; no input
// fails ("Simple task" stands in for a text without words).
provider_types::ProviderResult<std::pair<conversation::Message, conversation::ProviderUsage>>
generate_simple_session_description(std::string_view provider_name, const std::vector<conversation::Message>& messages);

}  // namespace nuvex::providers
