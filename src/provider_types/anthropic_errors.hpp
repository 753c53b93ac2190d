#pragma once

// Recognising Anthropic error texts that callers branch on.

#include <string_view>

namespace nuvex::provider_types {

// A request rejected because a thinking block's signature no longer matches
// (the block was changed or moved): retrying the same request cannot help.
bool is_thinking_signature_error(std::string_view error_text);

}  // namespace nuvex::provider_types
