#pragma once

// The GitHub Copilot CLI, driven over the Agent Client Protocol (copilot
// --acp). Listed, but the external-agent provider is not part of this build.

#include "core/providers/external_agent_kind.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::providers {

struct CopilotAcpProvider : PendingExternalAgentWithDefaultModel<CopilotAcpProvider> {
  static provider_types::ProviderMetadata metadata();
};

}  // namespace nuvex::providers
