#pragma once

// The "aws_bedrock" kind: its descriptor and its creation from the settings.
// The provider itself lives in providers/bedrock/.

#include <memory>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/hosted.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers {

struct BedrockProviderDef {
  static provider_types::ProviderMetadata metadata();
  // Neither the session's extensions nor the TLS settings play a part: the
  // AWS endpoints are reached with the system's trust store.
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(std::vector<config::ExtensionConfig>,
                                                                          std::optional<provider_types::TlsConfig>) {
    return from_settings(ProviderSettings::global());
  }
  static base::Result<std::shared_ptr<provider_types::Provider>> from_settings(const ProviderSettings& settings);
};

}  // namespace nuvex::providers
