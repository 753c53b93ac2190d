#pragma once

// OpenRouter, one key for many model vendors. Listed, but the provider itself
// is not part of this build.

#include "providers/pending_kind.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::providers {

struct OpenRouterProviderDef : PendingKind<OpenRouterProviderDef> {
  static provider_types::ProviderMetadata metadata();
};

}  // namespace nuvex::providers
