#pragma once

// The models the catalog recommends for a provider, under the names the
// provider's API expects.

#include <string>
#include <string_view>
#include <vector>

namespace nuvex::canonical {

// Provider model names, newest first; empty when the catalog is unavailable
// or knows nothing for the provider.
std::vector<std::string> recommended_models_from_registry(std::string_view provider);
// The provider's own name for the canonical model `canonical_id`, whose part
// after the first "/" is `model_part`.
std::string provider_wire_name(std::string_view provider, std::string_view canonical_id, std::string_view model_part);

}  // namespace nuvex::canonical
