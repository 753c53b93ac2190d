#pragma once

// The AI Gateway (version 2) of a Databricks workspace. Listed, but the
// provider itself is not part of this build; it shares the workspace login,
// and so the sign-out, of the serving-endpoint provider.

#include <memory>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "core/config/extension_config.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"

namespace nuvex::providers {

struct DatabricksV2ProviderDef {
  static provider_types::ProviderMetadata metadata();
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig> extensions, std::optional<provider_types::TlsConfig> tls);
};

namespace databricks_v2_def {

// The same as `databricks_def::cleanup`: both kinds keep one login cache.
base::Result<void> cleanup();

}  // namespace databricks_v2_def

}  // namespace nuvex::providers
