#pragma once

// The gemini command-line program as a provider (superseded). Listed, but the
// provider itself is not part of this build.

#include "providers/pending_kind.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::providers {

struct GeminiCliProvider : PendingKind<GeminiCliProvider> {
  static provider_types::ProviderMetadata metadata();
};

}  // namespace nuvex::providers
