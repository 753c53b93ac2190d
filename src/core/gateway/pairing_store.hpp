#pragma once

// Who may talk to a gateway's agent, and the one-time codes that let a chat
// user in. Pairings live in memory (loaded once, when the store is created)
// and are written through, as one list, to the setting "gateway_pairings" on
// every change. Pending codes are never cached: each operation on them is
// one read-modify-write of the secret "gateway_pending_codes" under the
// secret store's lock, so a code drawn by `nuvex gateway pair` in another
// process is seen at once by the process running the gateway.
//
// Threading: the pairing map is behind a reader-writer lock; writers save
// while holding it, so saves of the whole list never interleave. The
// pending-code operations hold no lock of their own.

#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.hpp"
#include "core/gateway/gateway.hpp"
#include "core/gateway/records.hpp"

namespace nuvex::config {
class Config;
}

namespace nuvex::gateway {

// Six characters of this alphabet: capitals without I and O, digits 2 to 9.
inline constexpr std::string_view kPairingCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t kPairingCodeLength = 6;
// How long a drawn code stays valid.
inline constexpr std::int64_t kPairingCodeLifetimeSeconds = 300;

// The code a chat text presents, if any: trimmed, upper-cased, spaces and
// hyphens removed, then exactly six characters of the alphabet. So "abc-234"
// and " ABC 234 " present "ABC234".
std::optional<std::string> pairing_code_candidate(std::string_view text);

struct PairedUser {
  PlatformUser user;
  std::string session_id;
  std::int64_t paired_at = 0;
};

using PairingMap = std::unordered_map<PlatformUser, PairingState, PlatformUserHash>;

class PairingStore {
 public:
  // Loads "gateway_pairings" from the process-wide configuration; a setting
  // that is absent or unreadable gives an empty store. An unreadable one is
  // the owner's to mend: the store then refuses every change rather than
  // write its own few entries over it.
  static std::shared_ptr<PairingStore> create();
  // The same over `config` (which must outlive the store).
  static std::shared_ptr<PairingStore> create(const config::Config& config);

  explicit PairingStore(const config::Config& config, PairingMap pairings);

  std::optional<PairingState> get(const PlatformUser& user) const;
  // Inserts or replaces the user's state and saves; a known user keeps the
  // display name it was first stored with. The change stays in memory when
  // the save fails.
  base::Result<void> set(const PlatformUser& user, PairingState state);
  // Removes the user's entry, if any, and saves.
  base::Result<void> remove(const PlatformUser& user);
  // The paired users of `platform`, in the map's order.
  std::vector<PairedUser> list_paired_users(std::string_view platform) const;

  // Writes every entry to "gateway_pairings". "failed to save gateway
  // pairings: <cause>".
  base::Result<void> save_pairings_to_config(const PairingMap& pairings) const;

  // A fresh code; no check against codes already pending.
  static std::string generate_code();

  // Stores `code` for `gateway_type` until `expires_at`, replacing a pending
  // entry of the same text and lifting its revocation.
  static base::Result<void> store_pending_code_in(const config::Config& config, const std::string& code,
                                                  const std::string& gateway_type, std::int64_t expires_at);
  // Spends the code: its gateway type when it was pending and `now` is not
  // past its expiry; nothing when it was unknown or expired (an expired code
  // is spent by being presented).
  static base::Result<std::optional<std::string>> consume_pending_code_in(const config::Config& config,
                                                                          const std::string& code, std::int64_t now);
  // Revokes codes that older versions left in ordinary configuration and
  // fails while any remain there.
  static base::Result<void> migrate_pending_codes(const config::Config& config);
  static base::Result<void> revoke_legacy_pending_codes(const config::Config& config,
                                                        const std::vector<StoredPendingCode>& legacy);

 private:
  const config::Config& config_;
  mutable std::shared_mutex mutex_;
  PairingMap pairings_;
  // Why the stored setting could not be read, when it could not.
  std::optional<std::string> unreadable_;
};

}  // namespace nuvex::gateway
