#pragma once

// Codex, driven over the Agent Client Protocol through the codex-acp adapter.
// Listed, but the external-agent provider is not part of this build.

#include "core/providers/external_agent_kind.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::providers {

struct CodexAcpProvider : PendingExternalAgent<CodexAcpProvider> {
  static provider_types::ProviderMetadata metadata();
};

}  // namespace nuvex::providers
