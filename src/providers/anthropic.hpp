#pragma once

// Anthropic's Messages API. Listed, but the provider itself is not part of
// this build.

#include "provider_types/provider.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "providers/pending_kind.hpp"

namespace nuvex::providers {

struct AnthropicProviderDef : PendingKind<AnthropicProviderDef> {
  static provider_types::ProviderMetadata metadata();
};

// What the model inventory needs of this kind.
inventory_identity::InventoryRegistration anthropic_inventory();

}  // namespace nuvex::providers
