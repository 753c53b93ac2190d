#include "base/time.hpp"

#include <date/date.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/time_codec.hpp"

namespace nuvex::base {
namespace {

using namespace std::chrono;
using date::December;
using date::February;
using date::January;
using date::June;

system_clock::time_point at(date::year_month_day day, nanoseconds since_midnight) {
  return time_point_cast<system_clock::duration>(date::sys_days{day} + since_midnight);
}

TEST(TimeFormat, WholeSecondsAndMillis) {
  const auto t = at(date::year{2026} / December / 17, hours{11} + minutes{34} + seconds{57} + nanoseconds{123'987'000});
  EXPECT_EQ(format_rfc3339(t), "2026-12-17T11:34:57Z");
  EXPECT_EQ(format_rfc3339_millis(t), "2026-12-17T11:34:57.123Z");
  EXPECT_EQ(format_rfc3339(system_clock::time_point{}), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_rfc3339_millis(system_clock::time_point{}), "1970-01-01T00:00:00.000Z");
}

TEST(TimeFormat, BeforeTheEpochCutsTowardsThePast) {
  const auto t = system_clock::time_point{} - milliseconds{500};
  EXPECT_EQ(format_rfc3339(t), "1969-12-31T23:59:59Z");
  EXPECT_EQ(format_rfc3339_millis(t), "1969-12-31T23:59:59.500Z");
}

TEST(TimeFormat, UtcOffsetFormKeepsTheShortestExactFraction) {
  const auto base = at(date::year{2025} / June / 1, hours{8} + minutes{15} + seconds{30});
  EXPECT_EQ(format_rfc3339_utc_offset(base), "2025-06-01T08:15:30+00:00");
  EXPECT_EQ(format_rfc3339_utc_offset(base + milliseconds{120}), "2025-06-01T08:15:30.120+00:00");
  EXPECT_EQ(format_rfc3339_utc_offset(base + microseconds{123456}), "2025-06-01T08:15:30.123456+00:00");
  EXPECT_EQ(format_rfc3339_utc_offset(base + nanoseconds{5}), "2025-06-01T08:15:30.000000005+00:00");
  const auto t = base + nanoseconds{987'654'321};
  const auto back = parse_rfc3339(format_rfc3339_utc_offset(t));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, t);
}

TEST(TimeParse, AcceptedForms) {
  const auto base = at(date::year{2026} / December / 17, hours{11} + minutes{34} + seconds{57});
  struct Case {
    std::string text;
    system_clock::time_point expected;
  };
  const std::vector<Case> cases = {
      {"2026-12-17T11:34:57Z", base},
      {"2026-12-17t11:34:57z", base},
      {"2026-12-17 11:34:57Z", base},
      {"2026-12-17T13:34:57+02:00", base},
      {"2026-12-17T06:04:57-05:30", base},
      {"2026-12-18T00:34:57+13:00", base},
      {"2026-12-17T11:34:57+00:00", base},
      {"2026-12-17T11:34:57-00:00", base},
      {"2026-12-17T11:34:57.5Z", base + milliseconds{500}},
      {"2026-12-17T11:34:57.123Z", base + milliseconds{123}},
      {"2026-12-17T11:34:57.123456789Z", base + nanoseconds{123'456'789}},
      {"2026-12-17T11:34:57.1234567891234Z", base + nanoseconds{123'456'789}},
      {"2026-12-17T13:34:57.250+02:00", base + milliseconds{250}},
      {"2024-02-29T00:00:00Z", at(date::year{2024} / February / 29, {})},
      {"2016-12-31T23:59:60Z", at(date::year{2017} / January / 1, {})},
      {"1969-12-31T23:59:59Z", system_clock::time_point{} - seconds{1}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_rfc3339(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, c.expected) << c.text;
  }
}

TEST(TimeParse, RejectedForms) {
  for (const std::string text : {
           "",
           "2026-12-17",
           "2026-12-17T11:34:57",  // zone missing
           "2026-12-17T11:34Z",
           "2026-12-17T11:34:57+0200",  // offset without colon
           "2026-12-17T11:34:57+02",
           "2026-12-17T11:34:57.Z",  // empty fraction
           "2026-12-17T11:34:57Z ",
           "2026-12-17X11:34:57Z",
           "2026-13-01T00:00:00Z",
           "2026-00-01T00:00:00Z",
           "2023-02-29T00:00:00Z",
           "2026-04-31T00:00:00Z",
           "2026-12-17T24:00:00Z",
           "2026-12-17T11:60:00Z",
           "2026-12-17T11:34:61Z",
           "2026-12-17T11:34:57+24:00",
           "2026-12-17T11:34:57+02:60",
           "26-12-17T11:34:57Z",
           "2026-1-17T11:34:57Z",
           "+2026-12-17T11:34:57Z",
       }) {
    const auto parsed = parse_rfc3339(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_NE(parsed.error().message().find(text), std::string::npos) << parsed.error().message();
  }
}

TEST(TimeParse, YearsBeyondTheClockFailButReadInWholeSeconds) {
  for (std::string_view text : {"9999-12-31T23:59:59Z", "1000-01-01T00:00:00Z"}) {
    const auto parsed = parse_rfc3339(text);
    ASSERT_FALSE(parsed.has_value()) << text;
    EXPECT_NE(parsed.error().message().find("out of range"), std::string::npos) << parsed.error().message();
  }
  const auto far = parse_rfc3339_seconds("9999-12-31T23:59:59.75+01:00");
  ASSERT_TRUE(far.has_value());
  EXPECT_EQ(far->time_since_epoch().count(), 253402297199);
}

// Token files write "never expires" as a far year; such an expiry reads as
// the clock's last whole second, one before the clock's years as the epoch.
TEST(TimeParse, ClampedExpiriesReadPastTheClocksYears) {
  const auto last = system_clock::time_point(seconds(9223372035));  // 2262-04-11T23:47:15Z
  struct Case {
    std::string_view text;
    std::optional<system_clock::time_point> expected;  // none: refused
  };
  const Case cases[] = {
      {"2999-01-01T00:00:00Z", last},
      {"9999-12-31T23:59:59.999999999-23:59", last},
      {"2262-04-11T23:47:16Z", last},
      {"2262-04-11T23:47:15.5Z", last + milliseconds(500)},
      {"2031-02-03T04:05:06.5+01:00",
       at(date::year{2031} / February / 3, hours{3} + minutes{5} + seconds{6} + milliseconds{500})},
      {"1000-01-01T00:00:00Z", system_clock::time_point()},
      {"2999-13-01T00:00:00Z", std::nullopt},
      {"never", std::nullopt},
  };
  const auto now = system_clock::now();
  for (const auto& c : cases) {
    const auto parsed = parse_rfc3339_clamped(c.text);
    if (!c.expected) {
      EXPECT_FALSE(parsed.has_value()) << c.text;
      continue;
    }
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message();
    EXPECT_EQ(*parsed, *c.expected) << c.text;
    // What readers do with an expiry stays within the clock.
    EXPECT_EQ(*parsed - now > hours(0), *c.expected > now) << c.text;
  }
}

TEST(TimeParse, RoundTripsFormattedText) {
  const auto t = at(date::year{2031} / January / 5, hours{3} + minutes{7} + seconds{9} + milliseconds{42});
  const auto whole = parse_rfc3339(format_rfc3339(t));
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(*whole, floor<seconds>(t));
  const auto millis = parse_rfc3339(format_rfc3339_millis(t));
  ASSERT_TRUE(millis.has_value());
  EXPECT_EQ(*millis, t);
}

// An instant in a record is written in UTC with "Z" and the shortest exact
// fraction, and reads back as the same instant; any RFC 3339 text reads,
// a far year as the clock's end.
TEST(TimeJson, InstantsWriteTheShortestExactFormAndReadBack) {
  const auto t = at(date::year{2031} / February / 3, hours{4} + minutes{5} + seconds{6});
  const struct {
    system_clock::time_point instant;
    std::string text;
  } written[] = {
      {t, "2031-02-03T04:05:06Z"},
      {t + milliseconds{500}, "2031-02-03T04:05:06.500Z"},
      {t + microseconds{1}, "2031-02-03T04:05:06.000001Z"},
      {t + nanoseconds{7}, "2031-02-03T04:05:06.000000007Z"},
  };
  for (const auto& c : written) {
    Json j = c.instant;
    EXPECT_EQ(j, c.text);
    EXPECT_EQ(from_json(j, Tag<system_clock::time_point>{}), c.instant) << c.text;
  }

  Json offset = "2031-02-03T06:05:06.5+02:00";
  EXPECT_EQ(from_json(offset, Tag<system_clock::time_point>{}), t + milliseconds{500});
  Json far = "2999-01-01T00:00:00Z";
  EXPECT_EQ(from_json(far, Tag<system_clock::time_point>{}), system_clock::time_point(seconds(9223372035)));
  for (Json bad : {Json("soon"), Json(1700000000), Json(nullptr)})
    EXPECT_FALSE(from_json(bad, Tag<system_clock::time_point>{}).has_value()) << bad.dump();
}

TEST(TimeNow, SecondsAndMillisAgreeWithTheClock) {
  const auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
  const auto s = unix_now_seconds();
  const auto ms = unix_now_millis();
  EXPECT_GE(s, before);
  EXPECT_GE(ms / 1000, s);
  EXPECT_GT(s, 1'600'000'000);
}

}  // namespace
}  // namespace nuvex::base
