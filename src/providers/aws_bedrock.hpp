#pragma once

// Amazon Bedrock. Listed, but the provider itself is not part of this build.

#include "providers/pending_kind.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::providers {

struct BedrockProvider : PendingKind<BedrockProvider> {
  static provider_types::ProviderMetadata metadata();
};

}  // namespace nuvex::providers
