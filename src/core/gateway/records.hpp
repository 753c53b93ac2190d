#pragma once

// The gateway's stored records: the saved gateways ("gateway_configs"), the
// pairings ("gateway_pairings") and the pending pairing codes (the secret
// "gateway_pending_codes"), with the pairing state every known user has.
// Settings files are edited by hand, so readers are strict: a missing
// required key or a key given twice is refused and named.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/record.hpp"

namespace nuvex::gateway {

using base::Json;
using base::Result;
using base::Tag;

// One entry of the "gateway_configs" setting; the platform configuration
// itself is a secret of its own.
struct SavedGatewayEntry {
  std::string gateway_type;
  std::uint64_t max_sessions = 0;
  std::optional<std::vector<std::string>> allowed_user_ids;  // null when there are none
  bool operator==(const SavedGatewayEntry&) const = default;
};
Json to_json(const SavedGatewayEntry&);
Result<SavedGatewayEntry> from_json(Json&, Tag<SavedGatewayEntry>);

// A user's pairing state, written as a map whose "state" key names the
// variant, followed by the variant's fields.
struct Unpaired {
  bool operator==(const Unpaired&) const = default;
};
struct PendingCode {
  std::string code;
  std::int64_t expires_at = 0;  // Unix seconds, UTC; valid up to and including it
  bool operator==(const PendingCode&) const = default;
};
struct Paired {
  std::string session_id;
  std::int64_t paired_at = 0;  // Unix seconds, UTC
  bool operator==(const Paired&) const = default;
};
using PairingState = std::variant<Unpaired, PendingCode, Paired>;

Json to_json(const Unpaired&);
Result<Unpaired> from_json(Json&, Tag<Unpaired>);
Json to_json(const PendingCode&);
Result<PendingCode> from_json(Json&, Tag<PendingCode>);
Json to_json(const Paired&);
Result<Paired> from_json(Json&, Tag<Paired>);
Json to_json(const PairingState&);
Result<PairingState> from_json(Json&, Tag<PairingState>);

// One entry of the "gateway_pairings" setting.
struct StoredPairing {
  std::string platform;
  std::string user_id;
  std::optional<std::string> display_name;  // written as null when absent
  PairingState state;
  bool operator==(const StoredPairing&) const = default;
};
Json to_json(const StoredPairing&);
Result<StoredPairing> from_json(Json&, Tag<StoredPairing>);

struct StoredPendingCode {
  std::string code;
  std::string gateway_type;
  std::int64_t expires_at = 0;  // Unix seconds, UTC
  bool operator==(const StoredPendingCode&) const = default;
};
Json to_json(const StoredPendingCode&);
Result<StoredPendingCode> from_json(Json&, Tag<StoredPendingCode>);

// The secret "gateway_pending_codes" as it is worked on; the default holds no codes.
struct StoredPendingCodes {
  std::vector<StoredPendingCode> codes;
  bool legacy_import_complete = false;
  // Code texts that were found in ordinary configuration and revoked.
  std::vector<std::string> imported_legacy_codes;
  bool operator==(const StoredPendingCodes&) const = default;

  // Drops every code whose text was revoked; says whether one was dropped.
  bool revoke_imported_codes();
};
Json to_json(const StoredPendingCodes&);
Result<StoredPendingCodes> from_json(Json&, Tag<StoredPendingCodes>);

// The secret as it may be found: the record, or the bare list of codes that
// earlier versions wrote.
struct StoredPendingCodesValue {
  std::variant<StoredPendingCodes, std::vector<StoredPendingCode>> value;
  bool operator==(const StoredPendingCodesValue&) const = default;
};
Json to_json(const StoredPendingCodesValue&);
Result<StoredPendingCodesValue> from_json(Json&, Tag<StoredPendingCodesValue>);

}  // namespace nuvex::gateway
