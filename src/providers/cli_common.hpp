#pragma once

// What the providers that drive a local agent program share about its
// output: an error event made a `ProviderError`, a usage object made a
// `Usage`, and session titles made without starting the program.

#include <string_view>

#include "base/json.hpp"
#include "provider_types/conversation/usage.hpp"
#include "provider_types/provider_error.hpp"
#include "providers/simple_session_description.hpp"

namespace nuvex::providers::cli_common {

using providers::generate_simple_session_description;

// The event's string "error", else its string "message", else "Unknown
// error". A text holding "context window exceeded" is
// `ContextLengthExceeded` with the text alone; anything else is
// `RequestFailed` "<label> error: <text>".
provider_types::ProviderError error_from_event(std::string_view label, const base::Json& event);

// The five counts of a program's usage object; a count that is not an
// integer within 32 bits counts as absent. Input and total include the cache
// reads and writes, all sums saturating.
conversation::Usage extract_usage_tokens(const base::Json& usage);

}  // namespace nuvex::providers::cli_common
