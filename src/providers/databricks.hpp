#pragma once

// Model-serving endpoints of a Databricks workspace. Listed, but the provider
// itself is not part of this build; the sign-out that forgets the workspace
// login works already.

#include "base/error.hpp"
#include "providers/pending_kind.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::providers {

struct DatabricksProviderDef : PendingKind<DatabricksProviderDef> {
  static provider_types::ProviderMetadata metadata();
};

namespace databricks_def {

// Forgets the cached workspace logins: removes the folder "databricks/oauth"
// of the config directory with everything in it. No folder is success.
base::Result<void> cleanup();

}  // namespace databricks_def

}  // namespace nuvex::providers
