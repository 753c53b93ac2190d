#pragma once

// Codex, driven over the Agent Client Protocol through the codex-acp adapter.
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

struct CodexAcpProvider {
  static provider_types::ProviderMetadata metadata();
  // The agent runs in the process's current directory.
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig> extensions, std::optional<provider_types::TlsConfig> tls);
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env_with_working_dir(
      std::vector<config::ExtensionConfig> extensions, std::filesystem::path working_dir,
      std::optional<provider_types::TlsConfig> tls);
};

}  // namespace nuvex::providers
