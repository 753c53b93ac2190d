#pragma once

// The engine of declarative providers that reach the models hosted on
// ollama.com. Only its descriptor is part of this build: a declarative
// registration takes setting keys and the model link over from it.

#include "provider_types/provider.hpp"

namespace nuvex::providers {

struct OllamaCloudProvider {
  static provider_types::ProviderMetadata metadata();
};

}  // namespace nuvex::providers
