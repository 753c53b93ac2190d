#pragma once

// Snowflake Cortex. Listed, but the provider itself is not part of this build.

#include "providers/pending_kind.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::providers {

struct SnowflakeProviderDef : PendingKind<SnowflakeProviderDef> {
  static provider_types::ProviderMetadata metadata();
};

}  // namespace nuvex::providers
