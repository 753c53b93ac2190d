#pragma once

// What OpenRouter's models endpoint answers, read into the ids a listing
// offers. Kept apart from the request so every reply shape can be tried
// without a server.

#include <string>
#include <vector>

#include "provider_types/provider_error.hpp"

namespace nuvex::providers {

// The ids of the reply's "data" entries, sorted byte-wise with duplicates
// kept: only those whose "supported_parameters" hold "tools", or every entry
// with a text id when `tool_shim` emulates tool calls. `body` is the whole
// body or why it could not be read. A reply outside 2xx is never a list.
provider_types::ProviderResult<std::vector<std::string>> openrouter_models_from_reply(
    int status, const provider_types::ProviderResult<std::string>& body, bool tool_shim);

}  // namespace nuvex::providers
