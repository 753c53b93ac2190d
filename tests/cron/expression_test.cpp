#include "cron/expression.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "base/time.hpp"
#include "fakes/scoped_env.hpp"

namespace nuvex::cron {
namespace {

TimePoint at(std::string_view rfc3339) { return *base::parse_rfc3339(rfc3339); }
std::string show(std::optional<TimePoint> t) { return t ? base::format_rfc3339(*t) : "none"; }

// Sets the local zone for one test and puts the old one back.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) : env_("TZ", tz) { tzset(); }
  ~LocalZone() { tzset(); }

 private:
  ::nuvex::testing::ScopedEnv env_;
};

TEST(CronExpressionTest, RefusesMalformedExpressionsNamingTheField) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"* * * * *", "expected 6 fields"},
      {"* * * * * * *", "got 7"},
      {"61 * * * * *", "second field: value '61' out of range 0-59"},
      {"0 60 * * * *", "minute field"},
      {"0 0 24 * * *", "hour field"},
      {"0 0 0 0 * *", "day-of-month field: value '0' out of range 1-31"},
      {"0 0 0 * 13 *", "month field"},
      {"0 0 0 * * 8", "day-of-week field"},
      {"0 0 0 * FOO *", "month field: invalid value 'FOO'"},
      {"0 0 0 * * 5-2", "range '5-2' runs backwards"},
      {"*/0 * * * * *", "step must be at least 1"},
      {"1,,2 * * * * *", "empty list item"},
      {"a * * * * *", "invalid value 'a'"},
      {"*/x * * * * *", "invalid step 'x'"},
  };
  for (const auto& c : cases) {
    auto parsed = CronExpression::parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_NE(parsed.error().message().find(c.message), std::string::npos)
        << c.text << ": " << parsed.error().message();
  }
}

TEST(CronExpressionTest, NextFiringInUtc) {
  LocalZone zone("UTC");
  struct Case {
    std::string expr;
    std::string after;
    std::string next;
  };
  const std::vector<Case> cases = {
      {"* * * * * *", "2026-01-01T10:00:00Z", "2026-01-01T10:00:01Z"},
      // A fraction of a second still waits for the next whole second.
      {"* * * * * *", "2026-01-01T10:00:00.5Z", "2026-01-01T10:00:01Z"},
      {"0 */15 * * * *", "2026-01-01T10:07:30Z", "2026-01-01T10:15:00Z"},
      {"0 */15 * * * *", "2026-01-01T10:45:00Z", "2026-01-01T11:00:00Z"},
      {"30 5-10/2 * * * *", "2026-01-01T10:06:00Z", "2026-01-01T10:07:30Z"},
      {"0 0 9,17 * * *", "2026-01-01T09:00:00Z", "2026-01-01T17:00:00Z"},
      {"0 0 0 1 * *", "2026-12-31T12:00:00Z", "2027-01-01T00:00:00Z"},
      {"0 0 0 29 2 *", "2026-03-01T00:00:00Z", "2028-02-29T00:00:00Z"},
      {"0 0 0 31 2 *", "2026-03-01T00:00:00Z", "none"},
      // 2026-01-01 is a Thursday. Both day fields restricted: either matches.
      {"0 0 0 13 * 5", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"},
      {"0 0 0 13 * *", "2026-01-01T00:00:00Z", "2026-01-13T00:00:00Z"},
      {"0 0 0 * * 5", "2026-01-01T00:00:00Z", "2026-01-02T00:00:00Z"},
      // A stepped star is still a star: only the other day field decides.
      {"0 0 0 */1 * 1", "2026-01-01T00:00:00Z", "2026-01-05T00:00:00Z"},
      // Weekday 7 and 0 are Sunday; names in any case.
      {"0 0 12 * * 7", "2026-01-01T00:00:00Z", "2026-01-04T12:00:00Z"},
      {"0 0 12 * * 0", "2026-01-01T00:00:00Z", "2026-01-04T12:00:00Z"},
      {"0 0 12 * * sun", "2026-01-01T00:00:00Z", "2026-01-04T12:00:00Z"},
      {"0 0 9 * FEB-mar Mon-FRI", "2026-01-01T00:00:00Z", "2026-02-02T09:00:00Z"},
      {"0 0 9 * * 5-7", "2026-01-01T10:00:00Z", "2026-01-02T09:00:00Z"},
      {"0 0/20 * * * *", "2026-01-01T10:41:00Z", "2026-01-01T11:00:00Z"},
  };
  for (const auto& c : cases) {
    auto expr = CronExpression::parse(c.expr);
    ASSERT_TRUE(expr.has_value()) << c.expr << ": " << expr.error().message();
    EXPECT_EQ(show(expr->next_after(at(c.after))), c.next) << c.expr << " after " << c.after;
  }
}

TEST(CronExpressionTest, NextFiringFollowsTheLocalZone) {
  struct Case {
    const char* tz;
    std::string expr;
    std::string after;
    std::string next;
  };
  const std::vector<Case> cases = {
      // 09:30 in India is 04:00 UTC.
      {"Asia/Kolkata", "0 30 9 * * *", "2026-06-01T00:00:00Z", "2026-06-01T04:00:00Z"},
      {"Asia/Kolkata", "0 30 9 * * *", "2026-06-01T04:00:00Z", "2026-06-02T04:00:00Z"},
      // Local midnight in New York, winter (-5) and summer (-4).
      {"America/New_York", "0 0 0 * * *", "2026-01-10T12:00:00Z", "2026-01-11T05:00:00Z"},
      {"America/New_York", "0 0 0 * * *", "2026-07-10T12:00:00Z", "2026-07-11T04:00:00Z"},
      // The day boundary is the local one: Friday 23:00 in New York is Saturday in UTC.
      {"America/New_York", "0 0 23 * * fri", "2026-01-01T00:00:00Z", "2026-01-03T04:00:00Z"},
      // Lord Howe moves its clock by half an hour (+10:30 / +11).
      {"Australia/Lord_Howe", "0 0 12 * * *", "2026-01-10T00:00:00Z", "2026-01-10T01:00:00Z"},
      {"Australia/Lord_Howe", "0 0 12 * * *", "2026-07-10T00:00:00Z", "2026-07-10T01:30:00Z"},
  };
  for (const auto& c : cases) {
    LocalZone zone(c.tz);
    auto expr = CronExpression::parse(c.expr);
    ASSERT_TRUE(expr.has_value());
    EXPECT_EQ(show(expr->next_after(at(c.after))), c.next) << c.tz << " " << c.expr << " after " << c.after;
  }
}

// Following one expression from `after` for `count` firings.
std::vector<std::string> firings(const CronExpression& e, TimePoint after, int count) {
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    auto next = e.next_after(after);
    if (!next) break;
    out.push_back(base::format_rfc3339(*next));
    after = *next;
  }
  return out;
}

TEST(CronExpressionTest, SkippedTimeFiresOnceAfterTheGap) {
  // New York springs forward on 2026-03-08: 02:00 EST becomes 03:00 EDT (07:00 UTC).
  LocalZone zone("America/New_York");
  auto daily = CronExpression::parse("0 30 2 * * *");
  ASSERT_TRUE(daily.has_value());
  EXPECT_EQ(firings(*daily, at("2026-03-07T12:00:00Z"), 3),
            (std::vector<std::string>{"2026-03-08T07:00:00Z", "2026-03-09T06:30:00Z", "2026-03-10T06:30:00Z"}));

  // Every second of the lost hour collapses into one firing at 03:00.
  auto every_second = CronExpression::parse("* * * * * *");
  ASSERT_TRUE(every_second.has_value());
  EXPECT_EQ(firings(*every_second, at("2026-03-08T06:59:58Z"), 3),
            (std::vector<std::string>{"2026-03-08T06:59:59Z", "2026-03-08T07:00:00Z", "2026-03-08T07:00:01Z"}));

  auto every_minute = CronExpression::parse("0 * * * * *");
  ASSERT_TRUE(every_minute.has_value());
  EXPECT_EQ(firings(*every_minute, at("2026-03-08T06:58:30Z"), 3),
            (std::vector<std::string>{"2026-03-08T06:59:00Z", "2026-03-08T07:00:00Z", "2026-03-08T07:01:00Z"}));
}

TEST(CronExpressionTest, RepeatedHourFiresOnce) {
  // New York falls back on 2026-11-01: 01:00-01:59 runs twice, EDT (05:xx UTC) then EST (06:xx UTC).
  LocalZone zone("America/New_York");
  auto daily = CronExpression::parse("0 30 1 * * *");
  ASSERT_TRUE(daily.has_value());
  EXPECT_EQ(firings(*daily, at("2026-11-01T04:00:00Z"), 2),
            (std::vector<std::string>{"2026-11-01T05:30:00Z", "2026-11-02T06:30:00Z"}));

  auto every_minute = CronExpression::parse("0 * * * * *");
  ASSERT_TRUE(every_minute.has_value());
  EXPECT_EQ(firings(*every_minute, at("2026-11-01T05:58:30Z"), 3),
            (std::vector<std::string>{"2026-11-01T05:59:00Z", "2026-11-01T07:00:00Z", "2026-11-01T07:01:00Z"}));
  // Starting inside the second pass, its times have already fired.
  EXPECT_EQ(show(every_minute->next_after(at("2026-11-01T06:10:00Z"))), "2026-11-01T07:00:00Z");
}

}  // namespace
}  // namespace nuvex::cron
