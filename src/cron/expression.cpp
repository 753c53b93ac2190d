#include "cron/expression.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <ctime>
#include <vector>

#include <fmt/format.h>

namespace nuvex::cron {

namespace {

struct FieldSpec {
  std::string_view name;
  int min;
  int max;
  const std::array<std::string_view, 12>* names;  // names[i] is value names_base + i
  int names_base;
};

constexpr std::array<std::string_view, 12> kMonthNames = {"jan", "feb", "mar", "apr", "may", "jun",
                                                          "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::array<std::string_view, 12> kWeekdayNames = {"sun", "mon", "tue", "wed", "thu", "fri",
                                                            "sat", "",    "",    "",    "",    ""};

constexpr std::array<FieldSpec, 6> kFields = {{
    {"second", 0, 59, nullptr, 0},
    {"minute", 0, 59, nullptr, 0},
    {"hour", 0, 23, nullptr, 0},
    {"day-of-month", 1, 31, nullptr, 0},
    {"month", 1, 12, &kMonthNames, 1},
    {"day-of-week", 0, 7, &kWeekdayNames, 0},
}};

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

base::Result<int> parse_value(const FieldSpec& f, std::string_view token) {
  if (token.empty()) return base::fail(fmt::format("{} field: empty value", f.name));
  if (std::isdigit(static_cast<unsigned char>(token[0]))) {
    int v = 0;
    for (char c : token) {
      if (!std::isdigit(static_cast<unsigned char>(c)))
        return base::fail(fmt::format("{} field: invalid value '{}'", f.name, token));
      v = v * 10 + (c - '0');
      if (v > 1000) break;
    }
    if (v < f.min || v > f.max)
      return base::fail(fmt::format("{} field: value '{}' out of range {}-{}", f.name, token, f.min, f.max));
    return v;
  }
  if (f.names) {
    const std::string l = lower(token);
    for (std::size_t i = 0; i < f.names->size(); ++i)
      if (!(*f.names)[i].empty() && (*f.names)[i] == l) return f.names_base + static_cast<int>(i);
  }
  return base::fail(fmt::format("{} field: invalid value '{}'", f.name, token));
}

// Sets the bits of one field; `out[i]` is value i.
base::Result<void> parse_field(const FieldSpec& f, std::string_view text, std::vector<bool>& out) {
  out.assign(static_cast<std::size_t>(f.max + 1), false);
  std::size_t pos = 0;
  while (true) {
    const std::size_t comma = text.find(',', pos);
    const std::string_view item =
        text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
    if (item.empty()) return base::fail(fmt::format("{} field: empty list item in '{}'", f.name, text));
    std::string_view range = item;
    int step = 1;
    bool has_step = false;
    if (const std::size_t slash = item.find('/'); slash != std::string_view::npos) {
      range = item.substr(0, slash);
      const std::string_view step_text = item.substr(slash + 1);
      if (step_text.empty() || step_text.size() > 4 ||
          step_text.find_first_not_of("0123456789") != std::string_view::npos)
        return base::fail(fmt::format("{} field: invalid step '{}'", f.name, step_text));
      step = std::stoi(std::string(step_text));
      if (step < 1) return base::fail(fmt::format("{} field: step must be at least 1 in '{}'", f.name, item));
      has_step = true;
    }
    int lo = f.min;
    int hi = f.max;
    if (range == "*") {
      // the whole field
    } else if (const std::size_t dash = range.find('-'); dash != std::string_view::npos) {
      lo = NUVEX_TRY(parse_value(f, range.substr(0, dash)));
      hi = NUVEX_TRY(parse_value(f, range.substr(dash + 1)));
      if (lo > hi) return base::fail(fmt::format("{} field: range '{}' runs backwards", f.name, range));
    } else {
      lo = NUVEX_TRY(parse_value(f, range));
      hi = has_step ? f.max : lo;
    }
    for (int v = lo; v <= hi; v += step) out[static_cast<std::size_t>(v)] = true;
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  return {};
}

template <std::size_t N>
std::bitset<N> to_bits(const std::vector<bool>& v) {
  std::bitset<N> b;
  for (std::size_t i = 0; i < v.size() && i < N; ++i) b[i] = v[i];
  return b;
}

int days_in_month(int year, int month) {
  using namespace std::chrono;
  return static_cast<int>(static_cast<unsigned>(
      (year_month_day_last(std::chrono::year(year), month_day_last(std::chrono::month(static_cast<unsigned>(month)))))
          .day()));
}

int weekday_of(const CivilTime& t) {
  using namespace std::chrono;
  const sys_days d = year_month_day(std::chrono::year(t.year), std::chrono::month(static_cast<unsigned>(t.month)),
                                    std::chrono::day(static_cast<unsigned>(t.day)));
  return static_cast<int>(weekday(d).c_encoding());
}

void next_month(CivilTime& c) {
  c.day = 1;
  c.hour = c.minute = c.second = 0;
  if (++c.month > 12) {
    c.month = 1;
    ++c.year;
  }
}
void next_day(CivilTime& c) {
  c.hour = c.minute = c.second = 0;
  if (++c.day > days_in_month(c.year, c.month)) next_month(c);
}
void next_hour(CivilTime& c) {
  c.minute = c.second = 0;
  if (++c.hour > 23) next_day(c);
}
void next_minute(CivilTime& c) {
  c.second = 0;
  if (++c.minute > 59) next_hour(c);
}
void next_second(CivilTime& c) {
  if (++c.second > 59) next_minute(c);
}

CivilTime civil_of(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return CivilTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

std::optional<std::time_t> make_local(const CivilTime& c, int isdst) {
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  tm.tm_isdst = isdst;
  const std::time_t t = std::mktime(&tm);
  if (t == static_cast<std::time_t>(-1) && !(c == civil_of(-1))) return std::nullopt;
  return t;
}

// The instants at which the local clock shows `c`, earliest first: none in a
// gap, two in a repeated hour.
std::vector<std::time_t> instants_of(const CivilTime& c) {
  std::vector<std::time_t> out;
  for (int isdst : {-1, 0, 1}) {
    auto t = make_local(c, isdst);
    if (!t || civil_of(*t) != c) continue;
    bool seen = false;
    for (auto o : out) seen = seen || o == *t;
    if (!seen) out.push_back(*t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The first instant whose local clock reads later than `c`, for a `c` that
// the clock skips.
std::optional<std::time_t> gap_end(const CivilTime& c) {
  auto normalised = make_local(c, -1);
  if (!normalised) return std::nullopt;
  std::time_t hi = *normalised;
  while (civil_of(hi) <= c) hi += 3600;
  std::time_t lo = hi - 2 * 86400;
  if (civil_of(lo) > c) return hi;
  while (hi - lo > 1) {
    const std::time_t mid = lo + (hi - lo) / 2;
    if (civil_of(mid) > c) hi = mid;
    else lo = mid;
  }
  return hi;
}

}  // namespace

base::Result<CronExpression> CronExpression::parse(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    std::size_t j = i;
    while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j]))) ++j;
    if (j > i) fields.push_back(text.substr(i, j - i));
    i = j;
  }
  if (fields.size() != 6)
    return base::fail(
        fmt::format("expected 6 fields (second minute hour day-of-month month day-of-week), got {}", fields.size()));
  CronExpression e;
  e.text_ = std::string(text);
  std::array<std::vector<bool>, 6> bits;
  for (std::size_t f = 0; f < 6; ++f) NUVEX_TRY(parse_field(kFields[f], fields[f], bits[f]));
  e.seconds_ = to_bits<60>(bits[0]);
  e.minutes_ = to_bits<60>(bits[1]);
  e.hours_ = to_bits<24>(bits[2]);
  e.days_ = to_bits<32>(bits[3]);
  e.months_ = to_bits<13>(bits[4]);
  std::bitset<8> dow = to_bits<8>(bits[5]);
  for (int d = 0; d < 7; ++d) e.weekdays_[static_cast<std::size_t>(d)] = dow[static_cast<std::size_t>(d)];
  if (dow[7]) e.weekdays_[0] = true;
  e.day_of_month_star_ = fields[3].starts_with('*');
  e.day_of_week_star_ = fields[5].starts_with('*');
  return e;
}

bool CronExpression::matches(const CivilTime& t) const {
  if (!seconds_[static_cast<std::size_t>(t.second)] || !minutes_[static_cast<std::size_t>(t.minute)] ||
      !hours_[static_cast<std::size_t>(t.hour)] || !months_[static_cast<std::size_t>(t.month)])
    return false;
  const bool dom = days_[static_cast<std::size_t>(t.day)];
  const bool dow = weekdays_[static_cast<std::size_t>(weekday_of(t))];
  if (!day_of_month_star_ && !day_of_week_star_) return dom || dow;
  return dom && dow;
}

std::optional<CivilTime> CronExpression::next_civil_at_or_after(CivilTime c) const {
  const int limit = c.year + 400;
  while (c.year <= limit) {
    if (!months_[static_cast<std::size_t>(c.month)]) {
      next_month(c);
      continue;
    }
    const bool dom = days_[static_cast<std::size_t>(c.day)];
    const bool dow = weekdays_[static_cast<std::size_t>(weekday_of(c))];
    const bool day_ok = (!day_of_month_star_ && !day_of_week_star_) ? (dom || dow) : (dom && dow);
    if (!day_ok) {
      next_day(c);
      continue;
    }
    if (!hours_[static_cast<std::size_t>(c.hour)]) {
      next_hour(c);
      continue;
    }
    if (!minutes_[static_cast<std::size_t>(c.minute)]) {
      next_minute(c);
      continue;
    }
    if (!seconds_[static_cast<std::size_t>(c.second)]) {
      next_second(c);
      continue;
    }
    return c;
  }
  return std::nullopt;
}

std::optional<TimePoint> CronExpression::next_after(TimePoint after) const {
  using namespace std::chrono;
  const std::time_t t0 = static_cast<std::time_t>(floor<seconds>(after).time_since_epoch().count()) + 1;
  CivilTime start = civil_of(t0);
  // Each turn moves past one wall-clock time that already fired (its first
  // occurrence lies before t0); a repeated hour holds at most 3600 of them.
  for (int guard = 0; guard < 200000; ++guard) {
    auto w = next_civil_at_or_after(start);
    if (!w) return std::nullopt;
    const auto instants = instants_of(*w);
    std::optional<std::time_t> fire;
    if (!instants.empty()) fire = instants.front();
    else fire = gap_end(*w);
    if (fire && *fire >= t0) return system_clock::from_time_t(*fire);
    start = *w;
    next_second(start);
  }
  return std::nullopt;
}

}  // namespace nuvex::cron
