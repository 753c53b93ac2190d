#pragma once

// Instants of the system clock as records hold them: `from_json` reads any
// RFC 3339 text (clamped to the clock, so a far year reads as "does not
// expire"), and the JSON serializer writes `format_rfc3339_exact`. Members of
// a record table (base/record_codec.hpp) of this type need nothing more.

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/record.hpp"
#include "base/time.hpp"

namespace nuvex::base {

// RFC 3339 in UTC with "Z", the fraction as short as keeps the instant exact
// (none, 3, 6 or 9 digits).
inline std::string format_rfc3339_exact(std::chrono::system_clock::time_point t) {
  std::string text = format_rfc3339_utc_offset(t);
  constexpr std::string_view kOffset = "+00:00";
  if (text.ends_with(kOffset)) text.replace(text.size() - kOffset.size(), kOffset.size(), "Z");
  return text;
}

inline Result<std::chrono::system_clock::time_point> from_json(Json& v, Tag<std::chrono::system_clock::time_point>) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "an RFC 3339 date and time"));
  return parse_rfc3339_clamped(v.get_ref<const std::string&>());
}

}  // namespace nuvex::base

namespace nlohmann {
template <>
struct adl_serializer<std::chrono::system_clock::time_point, void> {
  template <class J>
  static void to_json(J& j, const std::chrono::system_clock::time_point& t) {
    j = nuvex::base::format_rfc3339_exact(t);
  }
};
}  // namespace nlohmann
