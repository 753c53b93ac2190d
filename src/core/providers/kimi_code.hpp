#pragma once

// Kimi Code models through a Kimi subscription login. Listed, but the
// provider itself is not part of this build; the stored login can already be
// checked and removed.

#include <memory>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "core/config/extension_config.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"

namespace nuvex::providers {

struct KimiCodeProvider {
  static provider_types::ProviderMetadata metadata();
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig> extensions, std::optional<provider_types::TlsConfig> tls);
  // Signs out by deleting "kimicode/token.json"; no file is success.
  static base::Result<void> cleanup();
};

namespace kimicode {

// Whether the token file holds a token record, expired or not.
bool has_configured_token();

}  // namespace kimicode

}  // namespace nuvex::providers
