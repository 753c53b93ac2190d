#pragma once

// The Bedrock provider's built-in table of model context limits, for callers
// that have the provider's name but no provider object.

#include <cstddef>
#include <optional>
#include <string_view>

namespace nuvex::providers::bedrock {

// None for a model the table does not list. The table is still empty: it
// arrives with the Bedrock provider itself.
std::optional<std::size_t> local_context_limit(std::string_view model_id);

}  // namespace nuvex::providers::bedrock
