#include "providers/bedrock_context_limits.hpp"

namespace nuvex::providers::bedrock {

std::optional<std::size_t> local_context_limit(std::string_view /*model_id*/) { return std::nullopt; }

}  // namespace nuvex::providers::bedrock
