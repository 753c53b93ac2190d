#include "core/gateway/pairing_store.hpp"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <mutex>
#include <utility>

#include "base/utf8.hpp"
#include "store/config/config.hpp"

namespace nuvex::gateway {

namespace {

constexpr const char* kPendingCodesKey = "gateway_pending_codes";

base::Error config_failure(std::string_view prefix, const config::ConfigError& e) {
  return base::Error(std::string(prefix) + e.display());
}

// The stored record in its current form, and whether the stored value was
// not yet in that form (absent, the bare list of earlier versions, or a
// record whose legacy import was never finished). Revoked codes are dropped.
struct Normalised {
  StoredPendingCodes record;
  bool changed = false;
  bool revoked = false;
};

Normalised normalise(std::optional<StoredPendingCodesValue>& stored) {
  Normalised out;
  if (!stored) {
    out.changed = true;
  } else if (auto* list = std::get_if<std::vector<StoredPendingCode>>(&stored->value)) {
    out.record.codes = std::move(*list);
    out.changed = true;
  } else {
    out.record = std::move(std::get<StoredPendingCodes>(stored->value));
    out.changed = !out.record.legacy_import_complete;
  }
  out.revoked = out.record.revoke_imported_codes();
  out.record.legacy_import_complete = true;
  return out;
}

using StoredForm = std::optional<StoredPendingCodesValue>;

// One locked read-modify-write of the pending codes; `f` works on the
// normalised record and returns its result and whether to write it back.
template <class F>
auto update_pending_codes(const config::Config& config, F&& f) {
  return config.update_secret<StoredPendingCodesValue, StoredForm>(kPendingCodesKey, [&](StoredForm& stored) {
    Normalised n = normalise(stored);
    auto [result, write] = f(n);
    if (write) stored = StoredPendingCodesValue{std::move(n.record)};
    return std::pair{std::move(result), write};
  });
}

}  // namespace

std::optional<std::string> pairing_code_candidate(std::string_view text) {
  std::string upper = base::to_upper(base::trim_white_space(text));
  std::erase_if(upper, [](char c) { return c == ' ' || c == '-'; });
  if (upper.size() != kPairingCodeLength) return std::nullopt;
  for (char c : upper)
    if (kPairingCodeAlphabet.find(c) == std::string_view::npos) return std::nullopt;
  return upper;
}

std::shared_ptr<PairingStore> PairingStore::create() { return create(config::Config::global()); }

std::shared_ptr<PairingStore> PairingStore::create(const config::Config& config) {
  PairingMap pairings;
  auto stored = config.get_param<std::vector<StoredPairing>>("gateway_pairings");
  if (stored) {
    for (auto& entry : *stored) {
      PlatformUser user{std::move(entry.platform), std::move(entry.user_id), std::move(entry.display_name)};
      // A later entry for the same user replaces the state but not the key.
      pairings.insert_or_assign(std::move(user), std::move(entry.state));
    }
  }
  auto store = std::make_shared<PairingStore>(config, std::move(pairings));
  if (!stored && stored.error().kind() != config::ConfigError::Kind::NotFound)
    store->unreadable_ = stored.error().display();
  return store;
}

PairingStore::PairingStore(const config::Config& config, PairingMap pairings)
    : config_(config), pairings_(std::move(pairings)) {}

std::optional<PairingState> PairingStore::get(const PlatformUser& user) const {
  std::shared_lock lock(mutex_);
  auto it = pairings_.find(user);
  if (it == pairings_.end()) return std::nullopt;
  return it->second;
}

base::Result<void> PairingStore::set(const PlatformUser& user, PairingState state) {
  std::unique_lock lock(mutex_);
  if (auto it = pairings_.find(user); it != pairings_.end()) {
    it->second = std::move(state);
  } else {
    pairings_.emplace(user, std::move(state));
  }
  return save_pairings_to_config(pairings_);
}

base::Result<void> PairingStore::remove(const PlatformUser& user) {
  std::unique_lock lock(mutex_);
  pairings_.erase(user);
  return save_pairings_to_config(pairings_);
}

std::vector<PairedUser> PairingStore::list_paired_users(std::string_view platform) const {
  std::shared_lock lock(mutex_);
  std::vector<PairedUser> out;
  for (const auto& [user, state] : pairings_) {
    if (user.platform != platform) continue;
    if (const auto* paired = std::get_if<Paired>(&state)) out.push_back({user, paired->session_id, paired->paired_at});
  }
  return out;
}

base::Result<void> PairingStore::save_pairings_to_config(const PairingMap& pairings) const {
  if (unreadable_)
    return base::fail("failed to save gateway pairings: the gateway_pairings setting does not read as pairings (" +
                      *unreadable_ + "), and nuvex leaves it as it is until it is fixed");
  std::vector<StoredPairing> stored;
  stored.reserve(pairings.size());
  for (const auto& [user, state] : pairings)
    stored.push_back(StoredPairing{user.platform, user.user_id, user.display_name, state});
  // A settings file that does not parse is left to its owner, and the
  // pairing fails instead.
  if (auto r = config_.set_param_values({{"gateway_pairings", base::to_json_value(stored)}}); !r)
    return std::unexpected(config_failure("failed to save gateway pairings: ", r.error()));
  return {};
}

std::string PairingStore::generate_code() {
  // The kernel's generator; 32 divides 256, so every character is equally
  // likely at every position.
  std::array<unsigned char, kPairingCodeLength> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (n > 0) filled += static_cast<std::size_t>(n);
  }
  std::string code;
  for (unsigned char b : bytes) code.push_back(kPairingCodeAlphabet[b % kPairingCodeAlphabet.size()]);
  return code;
}

base::Result<void> PairingStore::store_pending_code_in(const config::Config& config, const std::string& code,
                                                       const std::string& gateway_type, std::int64_t expires_at) {
  NUVEX_TRY(migrate_pending_codes(config));
  auto r = update_pending_codes(config, [&](Normalised& n) {
    std::erase(n.record.imported_legacy_codes, code);
    std::erase_if(n.record.codes, [&](const StoredPendingCode& c) { return c.code == code; });
    n.record.codes.push_back(StoredPendingCode{code, gateway_type, expires_at});
    return std::pair{0, true};
  });
  if (!r) return std::unexpected(config_failure("failed to save pending codes: ", r.error()));
  return {};
}

base::Result<std::optional<std::string>> PairingStore::consume_pending_code_in(const config::Config& config,
                                                                               const std::string& code,
                                                                               std::int64_t now) {
  NUVEX_TRY(migrate_pending_codes(config));
  auto r = update_pending_codes(config, [&](Normalised& n) {
    auto& codes = n.record.codes;
    auto it = std::ranges::find(codes, code, &StoredPendingCode::code);
    if (it == codes.end()) return std::pair{std::optional<std::string>(), n.changed || n.revoked};
    std::optional<std::string> type;
    if (it->expires_at >= now) type = it->gateway_type;
    codes.erase(it);
    return std::pair{std::move(type), true};
  });
  if (!r) return std::unexpected(config_failure("failed to consume pending code: ", r.error()));
  return std::move(*r);
}

base::Result<void> PairingStore::migrate_pending_codes(const config::Config& config) {
  auto sources = config.get_param_source_values<std::vector<StoredPendingCode>>(kPendingCodesKey);
  if (!sources) return std::unexpected(config_failure("failed to verify legacy pending codes: ", sources.error()));
  std::vector<StoredPendingCode> legacy;
  for (auto& list : *sources) std::ranges::move(list, std::back_inserter(legacy));
  if (legacy.empty()) return {};
  NUVEX_TRY(revoke_legacy_pending_codes(config, legacy));
  return base::fail(
      "legacy pending codes remain in ordinary configuration and have been revoked; stop older Nuvex processes, "
      "remove GATEWAY_PENDING_CODES and gateway_pending_codes from configured files, then retry and generate a new "
      "pairing code");
}

base::Result<void> PairingStore::revoke_legacy_pending_codes(const config::Config& config,
                                                             const std::vector<StoredPendingCode>& legacy) {
  auto r = update_pending_codes(config, [&](Normalised& n) {
    bool appended = false;
    auto& revoked = n.record.imported_legacy_codes;
    for (const auto& entry : legacy) {
      if (std::ranges::find(revoked, entry.code) != revoked.end()) continue;
      revoked.push_back(entry.code);
      appended = true;
    }
    const bool removed = n.record.revoke_imported_codes();
    return std::pair{0, n.changed || n.revoked || appended || removed};
  });
  if (!r) return std::unexpected(config_failure("failed to migrate pending codes: ", r.error()));
  return {};
}

}  // namespace nuvex::gateway
