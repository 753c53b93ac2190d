#pragma once

// Anthropic's Messages API. Listed, but the provider itself is not part of
// this build.

#include "core/providers/pending_kind.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::providers {

struct AnthropicProviderDef : PendingKind<AnthropicProviderDef> {
  static provider_types::ProviderMetadata metadata();
};

}  // namespace nuvex::providers
