#pragma once

// The Bedrock provider's built-in table of model context limits, for callers
// that have the provider's name but no provider object.

#include <cstddef>
#include <optional>
#include <string_view>

namespace nuvex::providers::bedrock {

// The limit of the table row whose name equals `model_id` ignoring ASCII
// case; none for a model the table does not list or lists without a limit.
std::optional<std::size_t> local_context_limit(std::string_view model_id);

}  // namespace nuvex::providers::bedrock
