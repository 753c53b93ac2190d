#pragma once

// Tetrate's Agent Router Service. Listed, but the provider itself is not part
// of this build.

#include "providers/pending_kind.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::providers {

struct TetrateProvider : PendingKind<TetrateProvider> {
  static provider_types::ProviderMetadata metadata();
};

}  // namespace nuvex::providers
