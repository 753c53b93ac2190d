#pragma once

// The AI Gateway (version 2) of a Databricks workspace. Listed, but the
// provider itself is not part of this build; it shares the workspace login,
// and so the sign-out, of the serving-endpoint provider.

#include "base/error.hpp"
#include "providers/pending_kind.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::providers {

struct DatabricksV2ProviderDef : PendingKind<DatabricksV2ProviderDef> {
  static provider_types::ProviderMetadata metadata();
};

namespace databricks_v2_def {

// The same as `databricks_def::cleanup`: both kinds keep one login cache.
base::Result<void> cleanup();

}  // namespace databricks_v2_def

}  // namespace nuvex::providers
