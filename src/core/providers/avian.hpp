#pragma once

// Avian's hosted inference API for open-weight models.

#include <memory>
#include <optional>

#include "base/error.hpp"
#include "core/providers/xai.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"

namespace nuvex::providers {

struct AvianProvider {
  static provider_types::ProviderMetadata metadata();
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::optional<provider_types::TlsConfig> tls, const ProviderSettings& settings = ProviderSettings::global());
};

}  // namespace nuvex::providers
