#pragma once

// Six-field cron expressions (second minute hour day-of-month month
// day-of-week) and their next firing in the machine's local time zone.
//
// Each field takes `*`, a value, a range `a-b`, a step `*/n`, `a-b/n` or
// `a/n`, and comma-separated lists of these. Months and weekdays take their
// three-letter English names in any letter case; weekday 0 and 7 are both
// Sunday. When both day fields are restricted (neither begins with `*`), a
// day matches when either does.

#include <bitset>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace nuvex::cron {

using TimePoint = std::chrono::system_clock::time_point;

// A wall-clock time, as the local clock shows it.
struct CivilTime {
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;
  int minute = 0;
  int second = 0;
  auto operator<=>(const CivilTime&) const = default;
};

class CronExpression {
 public:
  // Fails with a text naming the field and the token at fault, e.g.
  // "minute field: value '61' out of range 0-59".
  static base::Result<CronExpression> parse(std::string_view text);

  const std::string& text() const { return text_; }

  // Whether the wall-clock time `t` is one of the expression's times.
  bool matches(const CivilTime& t) const;

  // The first matching wall-clock time at or after `from`; none when there
  // is none within the next four centuries (such as the 30th of February).
  std::optional<CivilTime> next_civil_at_or_after(CivilTime from) const;

  // The next firing strictly after `after`, in the local zone (TZ). A time
  // that a clock change skips fires once, at the first instant after the
  // gap; a wall-clock time that a clock change repeats fires once, at its
  // first occurrence.
  std::optional<TimePoint> next_after(TimePoint after) const;

 private:
  std::string text_;
  std::bitset<60> seconds_;
  std::bitset<60> minutes_;
  std::bitset<24> hours_;
  std::bitset<32> days_;     // 1-31
  std::bitset<13> months_;   // 1-12
  std::bitset<7> weekdays_;  // 0 = Sunday
  bool day_of_month_star_ = false;
  bool day_of_week_star_ = false;
};

}  // namespace nuvex::cron
