#pragma once

// The GitHub Copilot CLI, driven over the Agent Client Protocol (copilot
// --acp). Listed, but the external-agent provider is not part of this build.

#include "provider_types/provider.hpp"
#include "providers/external_agent_kind.hpp"
#include "providers/inventory_identity/registrations.hpp"

namespace nuvex::providers {

struct CopilotAcpProvider : PendingExternalAgentWithDefaultModel<CopilotAcpProvider> {
  static provider_types::ProviderMetadata metadata();
};

// What the model inventory needs of this kind.
inventory_identity::InventoryRegistration copilot_acp_inventory();

}  // namespace nuvex::providers
