#pragma once

// Records of other subsystems that the settings store reads and writes as
// whole settings or secrets: the plugin switches ("plugins") and the messaging
// gateway's saved gateways, pairings and pending pairing codes. Only the
// fields and forms the store relies on are here; the subsystems that own
// these records take them over, with their own rules, when they are built.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/record.hpp"

namespace nuvex::config {

using base::Json;
using base::Result;
using base::Tag;

// One plugin's switch in the "plugins" setting (a map keyed by the plugin
// directory's path).
struct PluginConfigEntry {
  bool enabled = false;
  bool operator==(const PluginConfigEntry&) const = default;
};
Json to_json(const PluginConfigEntry&);
Result<PluginConfigEntry> from_json(Json&, Tag<PluginConfigEntry>);

// One entry of the "gateway_configs" setting.
struct SavedGatewayEntry {
  std::string gateway_type;
  std::uint64_t max_sessions = 0;
  std::optional<std::vector<std::string>> allowed_user_ids;  // null when there are none
  bool operator==(const SavedGatewayEntry&) const = default;
};
Json to_json(const SavedGatewayEntry&);
Result<SavedGatewayEntry> from_json(Json&, Tag<SavedGatewayEntry>);

// One entry of the "gateway_pairings" setting. `state` is the pairing state
// map (its "state" key names the variant), kept as it is found.
struct StoredPairing {
  std::string platform;
  std::string user_id;
  std::optional<std::string> display_name;
  Json state;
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
  std::vector<std::string> imported_legacy_codes;
  bool operator==(const StoredPendingCodes&) const = default;
};
Json to_json(const StoredPendingCodes&);
Result<StoredPendingCodes> from_json(Json&, Tag<StoredPendingCodes>);

// The secret as it may be found: the record, or the bare list of codes that
// earlier versions wrote.
struct StoredPendingCodesValue {
  std::variant<StoredPendingCodes, std::vector<StoredPendingCode>> value;
  bool operator==(const StoredPendingCodesValue&) const = default;

  // The bare list becomes the codes of a record whose legacy import is
  // still to be done.
  operator StoredPendingCodes() &&;
};
Json to_json(const StoredPendingCodesValue&);
Result<StoredPendingCodesValue> from_json(Json&, Tag<StoredPendingCodesValue>);

}  // namespace nuvex::config
