#pragma once

// Grok models through an xAI subscription login. Listed, but the provider
// itself is not part of this build; the stored login can already be checked
// and removed.

#include <memory>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "core/config/extension_config.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"

namespace nuvex::providers {

struct XaiOAuthProvider {
  static provider_types::ProviderMetadata metadata();
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig> extensions, std::optional<provider_types::TlsConfig> tls);
  // Signs out by deleting the token file; never fails, whatever the removal
  // gives.
  static base::Result<void> cleanup();
};

namespace xai_oauth {

// Whether the token file "xai_oauth/tokens.json" of the config directory holds a
// login, expired or not.
bool has_cached_token();

}  // namespace xai_oauth

}  // namespace nuvex::providers
