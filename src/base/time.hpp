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
// UTC with the offset spelled out, "2026-12-17T11:34:57.123456+00:00": the
// fraction takes 3, 6 or 9 digits, as few as hold it exactly, and is left out
// when zero.
std::string format_rfc3339_utc_offset(std::chrono::system_clock::time_point t);

// An RFC 3339 date-time: "T", "t" or a space between date and time, any
// number of fractional digits (kept to the clock's nanoseconds), and "Z", "z"
// or a "+hh:mm"/"-hh:mm" offset. A leap second (":60") reads as the first
// second of the next minute.
// Years the clock cannot hold (before 1678, after 2261) are an error.
Result<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);
// The same for an expiry read back from a file, where a far year means
// "does not expire": an instant after the clock's years reads as its last
// whole second, one before them as the epoch (long past as well), so that
// neither fails nor overflows when compared with or taken from the current
// time.
Result<std::chrono::system_clock::time_point> parse_rfc3339_clamped(std::string_view text);
// The same, to whole seconds (the fraction is cut), for the years 0000-9999.
Result<std::chrono::sys_seconds> parse_rfc3339_seconds(std::string_view text);

}  // namespace nuvex::base
