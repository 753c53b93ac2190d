#include "base/time.hpp"

#include <date/date.h>
#include <fmt/format.h>

namespace nuvex::base {

namespace {

using std::chrono::system_clock;

template <class Duration>
std::int64_t now_since_epoch() {
  return std::chrono::duration_cast<Duration>(system_clock::now().time_since_epoch()).count();
}

// A cursor over the text; each read fails once and the parse stops.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  bool digits(std::size_t count, int& value) {
    if (pos_ + count > text_.size()) return false;
    value = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    pos_ += count;
    return true;
  }

  bool accept(std::string_view choices) {
    if (pos_ >= text_.size() || choices.find(text_[pos_]) == std::string_view::npos) return false;
    ++pos_;
    return true;
  }

  char peek() const { return pos_ < text_.size() ? text_[pos_] : '\0'; }
  char take() { return text_[pos_++]; }
  bool at_end() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::int64_t unix_now_seconds() { return now_since_epoch<std::chrono::seconds>(); }

std::int64_t unix_now_millis() { return now_since_epoch<std::chrono::milliseconds>(); }

std::string format_rfc3339(system_clock::time_point t) {
  return date::format("%FT%TZ", std::chrono::floor<std::chrono::seconds>(t));
}

std::string format_rfc3339_millis(system_clock::time_point t) {
  return date::format("%FT%TZ", std::chrono::floor<std::chrono::milliseconds>(t));
}

std::string format_rfc3339_utc_offset(system_clock::time_point t) {
  const auto ns = std::chrono::floor<std::chrono::nanoseconds>(t);
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  const std::int64_t frac = (ns - secs).count();
  std::string out = date::format("%FT%T", secs);
  if (frac != 0) {
    if (frac % 1'000'000 == 0) out += fmt::format(".{:03}", frac / 1'000'000);
    else if (frac % 1'000 == 0) out += fmt::format(".{:06}", frac / 1'000);
    else out += fmt::format(".{:09}", frac);
  }
  return out + "+00:00";
}

namespace {

struct ParsedRfc3339 {
  std::chrono::sys_seconds seconds;  // UTC
  std::chrono::nanoseconds fraction;
};

Result<ParsedRfc3339> parse_rfc3339_parts(std::string_view text) {
  const auto invalid = [&] { return fail(fmt::format("invalid RFC 3339 date-time \"{}\"", text)); };

  Reader r(text);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!r.digits(4, year) || !r.accept("-") || !r.digits(2, month) || !r.accept("-") || !r.digits(2, day) ||
      !r.accept("Tt ") || !r.digits(2, hour) || !r.accept(":") || !r.digits(2, minute) || !r.accept(":") ||
      !r.digits(2, second))
    return invalid();

  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return invalid();

  std::chrono::nanoseconds fraction{0};
  if (r.accept(".")) {
    if (!is_digit(r.peek())) return invalid();
    std::int64_t scale = 100'000'000;
    for (; is_digit(r.peek()); scale /= 10) fraction += std::chrono::nanoseconds{(r.take() - '0') * scale};
  }

  std::chrono::minutes offset{0};
  if (!r.accept("Zz")) {
    const char sign = r.peek();
    int off_hour = 0, off_minute = 0;
    if (!r.accept("+-") || !r.digits(2, off_hour) || !r.accept(":") || !r.digits(2, off_minute) || off_hour > 23 ||
        off_minute > 59)
      return invalid();
    offset = std::chrono::hours{off_hour} + std::chrono::minutes{off_minute};
    if (sign == '-') offset = -offset;
  }
  if (!r.at_end()) return invalid();

  const std::chrono::sys_seconds local = date::sys_days{ymd} + std::chrono::hours{hour} +
                                         std::chrono::minutes{minute} + std::chrono::seconds{second};
  return ParsedRfc3339{local - offset, fraction};
}

}  // namespace

namespace {

// The clock counts nanoseconds in 64 bits: about the years 1678 to 2261.
constexpr auto kMaxSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::max()).count() - 1;
constexpr auto kMinSeconds =
    std::chrono::duration_cast<std::chrono::seconds>(system_clock::duration::min()).count() + 1;

system_clock::time_point on_clock(const ParsedRfc3339& parsed) {
  return std::chrono::time_point_cast<system_clock::duration>(parsed.seconds) + parsed.fraction;
}

}  // namespace

Result<system_clock::time_point> parse_rfc3339(std::string_view text) {
  const auto parsed = NUVEX_TRY(parse_rfc3339_parts(text));
  const auto count = parsed.seconds.time_since_epoch().count();
  if (count > kMaxSeconds || count < kMinSeconds)
    return fail(fmt::format("RFC 3339 date-time \"{}\" is out of range", text));
  return on_clock(parsed);
}

Result<system_clock::time_point> parse_rfc3339_clamped(std::string_view text) {
  const auto parsed = NUVEX_TRY(parse_rfc3339_parts(text));
  const auto count = parsed.seconds.time_since_epoch().count();
  if (count > kMaxSeconds) return system_clock::time_point(std::chrono::seconds(kMaxSeconds));
  if (count < kMinSeconds) return system_clock::time_point();
  return on_clock(parsed);
}

Result<std::chrono::sys_seconds> parse_rfc3339_seconds(std::string_view text) {
  const auto parsed = NUVEX_TRY(parse_rfc3339_parts(text));
  return parsed.seconds;
}

}  // namespace nuvex::base
