#pragma once

// Gondola's pay-per-request inference API.

#include <memory>
#include <optional>

#include "base/error.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/hosted.hpp"

namespace nuvex::providers {

HostedServiceSpec gondola_service();

struct GondolaProvider {
  static provider_types::ProviderMetadata metadata();
  static constexpr HostedFromEnv from_env{gondola_service};
};

}  // namespace nuvex::providers
