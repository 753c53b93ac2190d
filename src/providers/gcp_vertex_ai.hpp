#pragma once

// The "gcp_vertex_ai" kind: Google Cloud Vertex AI with the user's
// Application Default Credentials.

#include <memory>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"
#include "providers/hosted.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers {

struct GcpVertexAIProviderDef {
  static provider_types::ProviderMetadata metadata();
  // The extensions and the TLS settings play no part: the provider's
  // clients keep the platform's defaults.
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(std::vector<config::ExtensionConfig>,
                                                                          std::optional<provider_types::TlsConfig>) {
    return from_env(ProviderSettings::global());
  }
  // GCP_PROJECT_ID must be set and the credentials found; a GCP_LOCATION
  // that is not "global" nor lower-case letters, digits and "-" is refused,
  // since it becomes part of a host name.
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(const ProviderSettings& settings);
};

}  // namespace nuvex::providers
