#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace nuvex::base {

std::int64_t unix_now_seconds();
std::int64_t unix_now_millis();

// UTC, whole seconds: "2026-12-17T11:34:57Z". Sub-second parts are cut, not rounded.
std::string format_rfc3339(std::chrono::system_clock::time_point t);
// UTC with milliseconds: "2026-12-17T11:34:57.123Z".
std::string format_rfc3339_millis(std::chrono::system_clock::time_point t);

// An RFC 3339 date-time: "T", "t" or a space between date and time, any
// number of fractional digits (kept to the clock's nanoseconds), and "Z", "z"
// or a "+hh:mm"/"-hh:mm" offset. A leap second (":60") reads as the first
// second of the next minute.
Result<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace nuvex::base
