#pragma once

// Codex, driven over the Agent Client Protocol through the codex-acp adapter.
// Listed, but the external-agent provider is not part of this build.

#include "provider_types/provider.hpp"
#include "providers/external_agent_kind.hpp"
#include "providers/inventory_identity/registrations.hpp"

namespace nuvex::providers {

struct CodexAcpProvider : PendingExternalAgent<CodexAcpProvider> {
  static provider_types::ProviderMetadata metadata();
};

// What the model inventory needs of this kind.
inventory_identity::InventoryRegistration codex_acp_inventory();

}  // namespace nuvex::providers
