#pragma once

// The cursor-agent command-line program as a provider. Listed, but the
// provider itself is not part of this build.

#include "providers/pending_kind.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::providers {

struct CursorAgentProvider : PendingKind<CursorAgentProvider> {
  static provider_types::ProviderMetadata metadata();
};

}  // namespace nuvex::providers
