#pragma once

// The codex command-line program as a provider (superseded by codex-acp).
// Listed, but the provider itself is not part of this build.

#include "providers/pending_kind.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::providers {

struct CodexProvider : PendingKind<CodexProvider> {
  static provider_types::ProviderMetadata metadata();
};

}  // namespace nuvex::providers
