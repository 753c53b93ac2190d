#pragma once

// A LiteLLM proxy. Listed, but the provider itself is not part of this build.

#include "providers/pending_kind.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::providers {

struct LiteLLMProvider : PendingKind<LiteLLMProvider> {
  static provider_types::ProviderMetadata metadata();
};

}  // namespace nuvex::providers
