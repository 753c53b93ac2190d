#pragma once

// Model-serving endpoints of a Databricks workspace. Listed, but the provider
// itself is not part of this build; the sign-out that forgets the workspace
// login works already.

#include <memory>
#include <optional>
#include <vector>

#include "base/error.hpp"
#include "core/config/extension_config.hpp"
#include "provider_types/provider.hpp"
#include "provider_types/tls_config.hpp"

namespace nuvex::providers {

struct DatabricksProviderDef {
  static provider_types::ProviderMetadata metadata();
  static base::Result<std::shared_ptr<provider_types::Provider>> from_env(
      std::vector<config::ExtensionConfig> extensions, std::optional<provider_types::TlsConfig> tls);
};

namespace databricks_def {

// Forgets the cached workspace logins: removes the folder "databricks/oauth"
// of the config directory with everything in it. No folder is success.
base::Result<void> cleanup();

}  // namespace databricks_def

}  // namespace nuvex::providers
