#pragma once

// NanoGPT's unified API. Listed, but the provider itself is not part of this
// build.

#include "providers/pending_kind.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::providers {

struct NanoGptProvider : PendingKind<NanoGptProvider> {
  static provider_types::ProviderMetadata metadata();
};

}  // namespace nuvex::providers
