#include "store/config/external_records.hpp"

namespace nuvex::config {

using base::find_member;
using base::present;

namespace {

Result<void> expect_object(const Json& v, std::string_view name) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, name));
  return {};
}

Json codes_to_json(const std::vector<StoredPendingCode>& codes) {
  Json out = Json::array();
  for (const auto& c : codes) out.push_back(to_json(c));
  return out;
}

}  // namespace

Json to_json(const PluginConfigEntry& e) { return Json{{"enabled", e.enabled}}; }

Result<PluginConfigEntry> from_json(Json& v, Tag<PluginConfigEntry>) {
  NUVEX_TRY(expect_object(v, "struct PluginConfigEntry"));
  return PluginConfigEntry{NUVEX_TRY(base::read_required_bool(find_member(v, "enabled"), "enabled"))};
}

Json to_json(const SavedGatewayEntry& e) {
  Json out = Json::object();
  out["gateway_type"] = e.gateway_type;
  out["max_sessions"] = e.max_sessions;
  out["allowed_user_ids"] = base::to_json_value(e.allowed_user_ids);
  return out;
}

Result<SavedGatewayEntry> from_json(Json& v, Tag<SavedGatewayEntry>) {
  NUVEX_TRY(expect_object(v, "struct SavedGatewayEntry"));
  SavedGatewayEntry e;
  e.gateway_type = NUVEX_TRY(base::take_required_string(find_member(v, "gateway_type"), "gateway_type"));
  Json* max_sessions = find_member(v, "max_sessions");
  if (!max_sessions) return std::unexpected(base::missing_field("max_sessions"));
  e.max_sessions = NUVEX_TRY(base::read_u64(*max_sessions));
  if (Json* ids = present(find_member(v, "allowed_user_ids")))
    e.allowed_user_ids = NUVEX_TRY(base::read_json_value<std::vector<std::string>>(*ids));
  return e;
}

Json to_json(const StoredPairing& p) {
  Json out = Json::object();
  out["platform"] = p.platform;
  out["user_id"] = p.user_id;
  out["display_name"] = base::to_json_value(p.display_name);
  out["state"] = p.state;
  return out;
}

Result<StoredPairing> from_json(Json& v, Tag<StoredPairing>) {
  NUVEX_TRY(expect_object(v, "struct StoredPairing"));
  StoredPairing p;
  p.platform = NUVEX_TRY(base::take_required_string(find_member(v, "platform"), "platform"));
  p.user_id = NUVEX_TRY(base::take_required_string(find_member(v, "user_id"), "user_id"));
  p.display_name = NUVEX_TRY(base::take_optional_string(find_member(v, "display_name")));
  p.state = NUVEX_TRY(base::take_required_value(find_member(v, "state"), "state"));
  return p;
}

Json to_json(const StoredPendingCode& c) {
  Json out = Json::object();
  out["code"] = c.code;
  out["gateway_type"] = c.gateway_type;
  out["expires_at"] = c.expires_at;
  return out;
}

Result<StoredPendingCode> from_json(Json& v, Tag<StoredPendingCode>) {
  NUVEX_TRY(expect_object(v, "struct StoredPendingCode"));
  StoredPendingCode c;
  c.code = NUVEX_TRY(base::take_required_string(find_member(v, "code"), "code"));
  c.gateway_type = NUVEX_TRY(base::take_required_string(find_member(v, "gateway_type"), "gateway_type"));
  Json* expires_at = find_member(v, "expires_at");
  if (!expires_at) return std::unexpected(base::missing_field("expires_at"));
  c.expires_at = NUVEX_TRY(base::read_i64(*expires_at));
  return c;
}

Json to_json(const StoredPendingCodes& c) {
  Json out = Json::object();
  out["codes"] = codes_to_json(c.codes);
  out["legacy_import_complete"] = c.legacy_import_complete;
  out["imported_legacy_codes"] = c.imported_legacy_codes;
  return out;
}

Result<StoredPendingCodes> from_json(Json& v, Tag<StoredPendingCodes>) {
  NUVEX_TRY(expect_object(v, "struct StoredPendingCodes"));
  StoredPendingCodes c;
  Json* codes = find_member(v, "codes");
  if (!codes) return std::unexpected(base::missing_field("codes"));
  c.codes = NUVEX_TRY(base::read_json_value<std::vector<StoredPendingCode>>(*codes));
  c.legacy_import_complete = NUVEX_TRY(base::read_flag(find_member(v, "legacy_import_complete")));
  if (Json* imported = find_member(v, "imported_legacy_codes"))
    c.imported_legacy_codes = NUVEX_TRY(base::read_json_value<std::vector<std::string>>(*imported));
  return c;
}

StoredPendingCodesValue::operator StoredPendingCodes() && {
  if (auto* record = std::get_if<StoredPendingCodes>(&value)) return std::move(*record);
  return StoredPendingCodes{std::move(std::get<std::vector<StoredPendingCode>>(value)), false, {}};
}

Json to_json(const StoredPendingCodesValue& v) {
  if (const auto* record = std::get_if<StoredPendingCodes>(&v.value)) return to_json(*record);
  return codes_to_json(std::get<std::vector<StoredPendingCode>>(v.value));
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

}  // namespace nuvex::config
