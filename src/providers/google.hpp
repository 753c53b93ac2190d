#pragma once

// The Gemini API with an API key. Listed, but the provider itself is not part
// of this build.

#include "provider_types/provider.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "providers/pending_kind.hpp"

namespace nuvex::providers {

struct GoogleProviderDef : PendingKind<GoogleProviderDef> {
  static provider_types::ProviderMetadata metadata();
};

// What the model inventory needs of this kind.
inventory_identity::InventoryRegistration google_inventory();

}  // namespace nuvex::providers
