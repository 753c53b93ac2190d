#pragma once

// xAI's hosted API.

#include "provider_types/provider.hpp"
#include "providers/hosted.hpp"

namespace nuvex::providers {

HostedServiceSpec xai_service();

struct XaiProvider {
  static provider_types::ProviderMetadata metadata();
  static constexpr HostedFromEnv from_env{xai_service};
};

}  // namespace nuvex::providers
