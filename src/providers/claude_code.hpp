#pragma once

// The claude command-line program as a provider (superseded by claude-acp).
// Listed, but the provider itself is not part of this build.

#include "providers/pending_kind.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::providers {

struct ClaudeCodeProvider : PendingKind<ClaudeCodeProvider> {
  static provider_types::ProviderMetadata metadata();
};

}  // namespace nuvex::providers
