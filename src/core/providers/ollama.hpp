#pragma once

// A local or remote Ollama server. Listed, but the provider itself is not part
// of this build.

#include "core/providers/pending_kind.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::providers {

struct OllamaProviderDef : PendingKind<OllamaProviderDef> {
  static provider_types::ProviderMetadata metadata();
};

}  // namespace nuvex::providers
