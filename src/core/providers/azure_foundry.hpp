#pragma once

// Models deployed through Azure AI Foundry. Listed, but the provider itself is
// not part of this build; the endpoint classification that decides whether a
// configuration is usable works already.

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/config/extension_config.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"

namespace nuvex::providers {

struct AzureFoundryProviderDef {
  static provider_types::ProviderMetadata metadata();
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig> extensions, std::optional<provider_types::TlsConfig> tls);
};

namespace azure_foundry {

enum class EndpointKind {
  // A Foundry project: its deployments can be listed.
  Project,
  // An endpoint on the Azure AI Services host domain.
  FoundryServices,
  // Anything else: a serverless endpoint that serves exactly one model.
  Generic,
};

// Trailing slashes make no difference; the host comparison is case-sensitive.
EndpointKind endpoint_kind(std::string_view endpoint);

}  // namespace azure_foundry

}  // namespace nuvex::providers
