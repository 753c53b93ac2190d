#pragma once

// Meta's Muse Spark models through a Muse Code subscription. Listed, but the
// provider itself is not part of this build; whether a credential exists can
// already be checked, and the sign-out works.

#include <mutex>

#include "base/error.hpp"
#include "provider_types/provider.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "providers/pending_kind.hpp"

namespace nuvex::providers {

struct MuseCodeProviderDef : PendingKind<MuseCodeProviderDef> {
  static provider_types::ProviderMetadata metadata();
};

struct MuseCodeProvider {
  // Signs out by deleting "muse_code/token.json" under the refresh lock, so
  // that a renewal running at the same time cannot write it back; no file is
  // success.
  static base::Result<void> cleanup();
};

namespace muse_code_def {

// Held around every read-check-write of the token file in this process.
std::mutex& global_muse_refresh_mutex();

// Whether a credential is usable without a login: the own token file, else
// the credentials the muse command-line tool stored (its keychain item or
// its auth file). Expiry does not matter; nothing is sent or written.
bool has_configured_token();

}  // namespace muse_code_def

// What the model inventory needs of this kind.
inventory_identity::InventoryRegistration muse_code_inventory();

}  // namespace nuvex::providers
