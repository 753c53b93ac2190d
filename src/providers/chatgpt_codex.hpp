#pragma once

// GPT Codex models through a ChatGPT subscription. Listed, but the provider
// itself is not part of this build; the stored login can already be checked
// and removed.

#include "base/error.hpp"
#include "provider_types/provider.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "providers/pending_kind.hpp"

namespace nuvex::providers {

struct ChatGptCodexProvider : PendingKind<ChatGptCodexProvider> {
  static provider_types::ProviderMetadata metadata();
  // Signs out by deleting the token file; never fails, whatever the removal
  // gives.
  static base::Result<void> cleanup();
};

namespace chatgpt_codex {

// Whether the token file "chatgpt_codex/tokens.json" of the config directory holds a
// login, expired or not.
bool has_cached_token();

}  // namespace chatgpt_codex

// What the model inventory needs of this kind.
inventory_identity::InventoryRegistration chatgpt_codex_inventory();

}  // namespace nuvex::providers
