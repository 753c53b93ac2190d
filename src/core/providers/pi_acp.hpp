#pragma once

// The Pi coding agent, driven over the Agent Client Protocol through pi-acp.
// Listed, but the external-agent provider is not part of this build.

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "core/config/extension_config.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"

namespace nuvex::providers {

struct PiAcpProvider {
  static provider_types::ProviderMetadata metadata();
  // The agent runs in the process's current directory.
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig> extensions, std::optional<provider_types::TlsConfig> tls);
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env_with_working_dir(
      std::vector<config::ExtensionConfig> extensions, std::filesystem::path working_dir,
      std::optional<provider_types::TlsConfig> tls);
  // Asks the agent for its own current model instead of the configured one.
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env_with_default_model(
      std::vector<config::ExtensionConfig> extensions, std::optional<provider_types::TlsConfig> tls);
};

}  // namespace nuvex::providers
