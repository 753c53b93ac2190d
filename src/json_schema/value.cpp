#include "json_schema/value.hpp"

#include <cmath>

#include "json_schema/node.hpp"

namespace nuvex::json_schema::detail {

std::uint8_t type_bits(const base::Json& v) {
  using T = base::Json::value_t;
  switch (v.type()) {
    case T::null: return kNull;
    case T::boolean: return kBoolean;
    case T::object: return kObject;
    case T::array: return kArray;
    case T::string: return kString;
    case T::number_integer:
    case T::number_unsigned: return kNumber | kInteger;
    case T::number_float: {
      double d = v.get<double>();
      return std::isfinite(d) && std::floor(d) == d ? kNumber | kInteger : kNumber;
    }
    default: return 0;
  }
}

std::optional<long double> number_of(const base::Json& v) {
  using T = base::Json::value_t;
  switch (v.type()) {
    case T::number_integer: return static_cast<long double>(v.get<std::int64_t>());
    case T::number_unsigned: return static_cast<long double>(v.get<std::uint64_t>());
    case T::number_float: return static_cast<long double>(v.get<double>());
    default: return std::nullopt;
  }
}

bool json_equal(const base::Json& a, const base::Json& b) {
  if (a.is_string() && b.is_string()) return a.get_ref<const std::string&>() == b.get_ref<const std::string&>();
  if (a.is_number() && b.is_number()) return *number_of(a) == *number_of(b);
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    for (const auto& [key, value] : a.items()) {
      auto it = b.find(key);
      if (it == b.end() || !json_equal(value, *it)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!json_equal(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

std::string render(const base::Json& v) {
  static constexpr std::size_t kMax = 80;
  std::string text = base::to_compact(v);
  if (text.size() <= kMax) return text;
  std::size_t cut = kMax;
  // Cut on a character boundary.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "…";
  return text;
}

std::string quote(std::string_view s) { return base::to_compact(base::Json(s)); }

}  // namespace nuvex::json_schema::detail
