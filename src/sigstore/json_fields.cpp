#include "sigstore/json_fields.hpp"

#include <charconv>

#include "base/base64.hpp"

namespace nuvex::sigstore::json_fields {

const base::Json* member(const base::Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return nullptr;
  return &*it;
}

base::Result<const base::Json*> object(const base::Json& parent, std::string_view key) {
  const auto* v = member(parent, key);
  if (!v) return base::fail("missing field `" + std::string(key) + "`");
  if (!v->is_object()) return base::fail("field `" + std::string(key) + "` is not an object");
  return v;
}

base::Result<std::string> string(const base::Json& parent, std::string_view key) {
  const auto* v = member(parent, key);
  if (!v) return base::fail("missing field `" + std::string(key) + "`");
  if (!v->is_string()) return base::fail("field `" + std::string(key) + "` is not a string");
  return v->get<std::string>();
}

std::optional<std::string> optional_string(const base::Json& parent, std::string_view key) {
  const auto* v = member(parent, key);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

base::Result<std::string> bytes(const base::Json& parent, std::string_view key) {
  auto text = NUVEX_TRY(string(parent, key));
  if (auto d = base::base64_decode(text)) return *std::move(d);
  if (auto d = base::base64_decode(text, base::Base64Variant::url_safe)) return *std::move(d);
  if (auto d = base::base64_decode(text, base::Base64Variant::url_safe_no_pad)) return *std::move(d);
  return base::fail("field `" + std::string(key) + "` is not base64");
}

base::Result<std::int64_t> int64(const base::Json& parent, std::string_view key) {
  const auto* v = member(parent, key);
  if (!v) return std::int64_t{0};
  if (v->is_number_integer()) return v->get<std::int64_t>();
  if (v->is_string()) {
    const auto s = v->get<std::string>();
    std::int64_t out = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    if (ec == std::errc{} && p == s.data() + s.size() && !s.empty()) return out;
  }
  return base::fail("field `" + std::string(key) + "` is not a 64-bit integer");
}

}  // namespace nuvex::sigstore::json_fields
