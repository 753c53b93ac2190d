#pragma once

// Gemini through a Google account sign-in (Code Assist). Listed, but the
// provider itself is not part of this build; the stored login can already be
// checked and removed.

#include "base/error.hpp"
#include "provider_types/provider.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "providers/pending_kind.hpp"

namespace nuvex::providers {

struct GeminiOAuthProvider : PendingKind<GeminiOAuthProvider> {
  static provider_types::ProviderMetadata metadata();
  // Signs out by deleting the token file; never fails, whatever the removal
  // gives.
  static base::Result<void> cleanup();
};

namespace gemini_oauth {

// Whether the token file "gemini_oauth/tokens.json" of the config directory holds a
// login, expired or not.
bool has_cached_token();

}  // namespace gemini_oauth

// What the model inventory needs of this kind.
inventory_identity::InventoryRegistration gemini_oauth_inventory();

}  // namespace nuvex::providers
