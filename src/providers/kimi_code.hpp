#pragma once

// Kimi Code models through a Kimi subscription login. Listed, but the
// provider itself is not part of this build; the stored login can already be
// checked and removed.

#include "base/error.hpp"
#include "provider_types/provider.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "providers/pending_kind.hpp"

namespace nuvex::providers {

struct KimiCodeProvider : PendingKind<KimiCodeProvider> {
  static provider_types::ProviderMetadata metadata();
  // Signs out by deleting "kimicode/token.json"; no file is success.
  static base::Result<void> cleanup();
};

namespace kimicode {

// Whether the token file holds a token record, expired or not.
bool has_configured_token();

}  // namespace kimicode

// What the model inventory needs of this kind.
inventory_identity::InventoryRegistration kimi_code_inventory();

}  // namespace nuvex::providers
