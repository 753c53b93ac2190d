#pragma once

// Avian's hosted inference API for open-weight models.

#include <memory>
#include <optional>

#include "base/error.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/hosted.hpp"

namespace nuvex::providers {

HostedServiceSpec avian_service();

struct AvianProvider {
  static provider_types::ProviderMetadata metadata();
  static constexpr HostedFromEnv from_env{avian_service};
};

}  // namespace nuvex::providers
