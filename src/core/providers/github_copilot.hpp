#pragma once

// GitHub Copilot's chat models through a Copilot subscription. Listed, but
// the provider itself is not part of this build; the sign-out that forgets
// the exchanged Copilot token works already.

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/config/extension_config.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"

namespace nuvex::providers {

struct GithubCopilotProvider {
  static provider_types::ProviderMetadata metadata();
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig> extensions, std::optional<provider_types::TlsConfig> tls);
  // Deletes the cached Copilot token of the configured code host; no cache
  // file is success.
  static base::Result<void> cleanup();
};

namespace github_copilot {

// The cache file of the Copilot token exchanged for `host` (the host setting
// as written: a leading "https://" and trailing "/" are ignored).
std::filesystem::path token_cache_path(std::string_view host);

}  // namespace github_copilot

}  // namespace nuvex::providers
