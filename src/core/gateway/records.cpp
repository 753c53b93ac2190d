#include "core/gateway/records.hpp"

#include <algorithm>

#include "base/record_codec.hpp"

namespace nuvex::gateway {

namespace {

namespace codec = base::codec;

// Ids are texts, but a hand-written list holds them as numbers as often (a
// Telegram id is one). Anything else is refused rather than skipped: an
// allow-list that lost its entries would let every user in.
Result<std::vector<std::string>> read_user_ids(Json& v) {
  constexpr std::string_view kExpected = "a user id (a text or a non-negative integer)";
  if (!v.is_array()) return std::unexpected(base::invalid_type(v, "a list of user ids"));
  if (v.empty())
    return base::fail("an empty list of user ids would let every user in: list the ids, or write null for no allow-list");
  std::vector<std::string> ids;
  base::ReadPath* path = base::ReadPath::current();
  const std::size_t depth = path ? path->depth() : 0;
  for (const auto& id : v.get_ref<const Json::array_t&>()) {
    if (path) path->enter(depth, ids.size());
    if (id.is_string()) {
      ids.push_back(id.get<std::string>());
    } else if (id.is_number_unsigned()) {
      ids.push_back(std::to_string(id.get<std::uint64_t>()));
    } else if (id.is_number_integer()) {
      if (id.get<std::int64_t>() < 0) return std::unexpected(base::invalid_value(id, kExpected));
      ids.push_back(std::to_string(id.get<std::int64_t>()));
    } else {
      return std::unexpected(base::invalid_type(id, kExpected));
    }
  }
  if (path) path->leave(depth);
  return ids;
}

// Each record reports the first failing field of its table whatever the
// order of the entry, as the hand-edited settings files need.
constexpr auto kGatewayFields =
    codec::record<SavedGatewayEntry>("SavedGatewayEntry",
                                     codec::required("gateway_type", &SavedGatewayEntry::gateway_type),
                                     codec::required("max_sessions", &SavedGatewayEntry::max_sessions),
                                     codec::optional_null("allowed_user_ids", &SavedGatewayEntry::allowed_user_ids).via(read_user_ids))
        .objects_only()
        .in_table_order();

constexpr auto kPendingCodeStateFields =
    codec::record<PendingCode>("PendingCode", codec::required("code", &PendingCode::code),
                               codec::required("expires_at", &PendingCode::expires_at))
        .objects_only()
        .in_table_order();

constexpr auto kPairedFields =
    codec::record<Paired>("Paired", codec::required("session_id", &Paired::session_id),
                          codec::required("paired_at", &Paired::paired_at))
        .objects_only()
        .in_table_order();

constexpr auto kStates = codec::tagged<PairingState>("state", "PairingState", codec::alternative<Unpaired>("unpaired"),
                                                     codec::alternative<PendingCode>("pending_code"),
                                                     codec::alternative<Paired>("paired"));

constexpr auto kPairingFields =
    codec::record<StoredPairing>("StoredPairing", codec::required("platform", &StoredPairing::platform),
                                 codec::required("user_id", &StoredPairing::user_id),
                                 codec::optional_null("display_name", &StoredPairing::display_name),
                                 codec::required("state", &StoredPairing::state))
        .objects_only()
        .in_table_order();

constexpr auto kPendingCodeFields =
    codec::record<StoredPendingCode>("StoredPendingCode", codec::required("code", &StoredPendingCode::code),
                                     codec::required("gateway_type", &StoredPendingCode::gateway_type),
                                     codec::required("expires_at", &StoredPendingCode::expires_at))
        .objects_only()
        .in_table_order();

constexpr auto kPendingCodesFields =
    codec::record<StoredPendingCodes>(
        "StoredPendingCodes", codec::required("codes", &StoredPendingCodes::codes),
        codec::defaulted("legacy_import_complete", &StoredPendingCodes::legacy_import_complete),
        codec::defaulted("imported_legacy_codes", &StoredPendingCodes::imported_legacy_codes))
        .objects_only()
        .in_table_order();

}  // namespace

Json to_json(const SavedGatewayEntry& e) { return codec::write(kGatewayFields, e); }
Result<SavedGatewayEntry> from_json(Json& v, Tag<SavedGatewayEntry>) { return codec::read(kGatewayFields, v); }

Json to_json(const Unpaired&) { return Json::object(); }
// The union has already checked that the body is a map.
Result<Unpaired> from_json(Json&, Tag<Unpaired>) { return Unpaired{}; }
Json to_json(const PendingCode& c) { return codec::write(kPendingCodeStateFields, c); }
Result<PendingCode> from_json(Json& v, Tag<PendingCode>) { return codec::read(kPendingCodeStateFields, v); }
Json to_json(const Paired& p) { return codec::write(kPairedFields, p); }
Result<Paired> from_json(Json& v, Tag<Paired>) { return codec::read(kPairedFields, v); }
Json to_json(const PairingState& s) { return codec::write_union(kStates, s); }
Result<PairingState> from_json(Json& v, Tag<PairingState>) { return codec::read_union(kStates, v); }

Json to_json(const StoredPairing& p) { return codec::write(kPairingFields, p); }
Result<StoredPairing> from_json(Json& v, Tag<StoredPairing>) { return codec::read(kPairingFields, v); }

Json to_json(const StoredPendingCode& c) { return codec::write(kPendingCodeFields, c); }
Result<StoredPendingCode> from_json(Json& v, Tag<StoredPendingCode>) { return codec::read(kPendingCodeFields, v); }

Json to_json(const StoredPendingCodes& c) { return codec::write(kPendingCodesFields, c); }
Result<StoredPendingCodes> from_json(Json& v, Tag<StoredPendingCodes>) { return codec::read(kPendingCodesFields, v); }

bool StoredPendingCodes::revoke_imported_codes() {
  const auto removed = std::erase_if(codes, [&](const StoredPendingCode& c) {
    return std::ranges::find(imported_legacy_codes, c.code) != imported_legacy_codes.end();
  });
  return removed > 0;
}

Json to_json(const StoredPendingCodesValue& v) {
  if (const auto* record = std::get_if<StoredPendingCodes>(&v.value)) return to_json(*record);
  return base::to_json_value(std::get<std::vector<StoredPendingCode>>(v.value));
}

// Either form is tried in turn; like any reader of alternative shapes it
// cannot say which one was meant, so a mismatch gets one plain message.
Result<StoredPendingCodesValue> from_json(Json& v, Tag<StoredPendingCodesValue>) {
  if (v.is_object()) {
    if (auto record = base::read_json_value<StoredPendingCodes>(v)) return StoredPendingCodesValue{std::move(*record)};
  } else if (v.is_array()) {
    if (auto list = base::read_json_value<std::vector<StoredPendingCode>>(v))
      return StoredPendingCodesValue{std::move(*list)};
  }
  return base::fail("data did not match any variant of untagged enum StoredPendingCodesValue");
}

}  // namespace nuvex::gateway
