#pragma once

// The GitHub Copilot CLI, driven over the Agent Client Protocol (copilot
// --acp).

#include "provider_types/provider.hpp"
#include "providers/external_agent_kind.hpp"
#include "providers/inventory_identity/registrations.hpp"

namespace nuvex::providers {

struct CopilotAcpProvider : ExternalAgentKind<CopilotAcpProvider> {
  static provider_types::ProviderMetadata metadata();
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env_with_working_dir(
      std::vector<config::ExtensionConfig> extensions, std::filesystem::path working_dir,
      std::optional<provider_types::TlsConfig> tls);
  // The agent keeps its own current model, whatever is configured.
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env_with_default_model(
      std::vector<config::ExtensionConfig> extensions, std::optional<provider_types::TlsConfig> tls);
};

// What the model inventory needs of this kind.
inventory_identity::InventoryRegistration copilot_acp_inventory();

}  // namespace nuvex::providers
