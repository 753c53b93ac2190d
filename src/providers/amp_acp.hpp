#pragma once

// The Amp coding agent, driven over the Agent Client Protocol through amp-acp.

#include "provider_types/provider.hpp"
#include "providers/external_agent_kind.hpp"
#include "providers/inventory_identity/registrations.hpp"

namespace nuvex::providers {

struct AmpAcpProvider : ExternalAgentKind<AmpAcpProvider> {
  static provider_types::ProviderMetadata metadata();
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env_with_working_dir(
      std::vector<config::ExtensionConfig> extensions, std::filesystem::path working_dir,
      std::optional<provider_types::TlsConfig> tls);
};

// What the model inventory needs of this kind.
inventory_identity::InventoryRegistration amp_acp_inventory();

}  // namespace nuvex::providers
