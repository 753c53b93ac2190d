#include "json_schema/format.hpp"

namespace nuvex::json_schema {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Reads exactly `n` digits at `pos`.
std::optional<int> digits(std::string_view s, std::size_t pos, std::size_t n) {
  if (pos + n > s.size()) return std::nullopt;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!is_digit(s[i])) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// RFC 3339 full-date: YYYY-MM-DD with a day that exists in that month.
bool full_date(std::string_view s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  auto y = digits(s, 0, 4), m = digits(s, 5, 2), d = digits(s, 8, 2);
  if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  int days = kDays[*m - 1] + (*m == 2 && leap_year(*y) ? 1 : 0);
  return *d <= days;
}

// RFC 3339 full-time: HH:MM:SS[.frac](Z|+HH:MM|-HH:MM). A leap second is
// allowed only where it falls at 23:59:60 UTC.
bool full_time(std::string_view s) {
  if (s.size() < 9 || s[2] != ':' || s[5] != ':') return false;
  auto h = digits(s, 0, 2), m = digits(s, 3, 2), sec = digits(s, 6, 2);
  if (!h || !m || !sec || *h > 23 || *m > 59 || *sec > 60) return false;
  std::size_t i = 8;
  if (i < s.size() && s[i] == '.') {
    std::size_t start = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    if (i == start) return false;
  }
  if (i >= s.size()) return false;
  int offset_minutes = 0;
  if (s[i] == 'Z' || s[i] == 'z') {
    if (i + 1 != s.size()) return false;
  } else if (s[i] == '+' || s[i] == '-') {
    if (s.size() - i != 6 || s[i + 3] != ':') return false;
    auto oh = digits(s, i + 1, 2), om = digits(s, i + 4, 2);
    if (!oh || !om || *oh > 23 || *om > 59) return false;
    offset_minutes = (*oh * 60 + *om) * (s[i] == '+' ? 1 : -1);
  } else {
    return false;
  }
  if (*sec == 60) {
    int utc = ((*h * 60 + *m - offset_minutes) % 1440 + 1440) % 1440;
    if (utc != 23 * 60 + 59) return false;
  }
  return true;
}

bool date_time(std::string_view s) {
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't')) return false;
  return full_date(s.substr(0, 10)) && full_time(s.substr(11));
}

bool ipv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  while (true) {
    std::size_t start = i;
    int v = 0;
    while (i < s.size() && is_digit(s[i]) && i - start < 3) v = v * 10 + (s[i++] - '0');
    std::size_t len = i - start;
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

bool uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// A mailbox as most systems take it: a dot-atom local part (or a quoted
// one) and a domain of dot-separated labels or an address literal.
bool email(std::string_view s) {
  auto at = s.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == s.size()) return false;
  std::string_view local = s.substr(0, at), domain = s.substr(at + 1);
  if (local.size() >= 2 && local.front() == '"' && local.back() == '"') {
    for (char c : local.substr(1, local.size() - 2))
      if (static_cast<unsigned char>(c) < 0x20) return false;
  } else {
    if (local.front() == '.' || local.back() == '.' || local.find("..") != std::string_view::npos) return false;
    for (char c : local) {
      auto u = static_cast<unsigned char>(c);
      if (u <= 0x20 || c == '(' || c == ')' || c == '<' || c == '>' || c == '[' || c == ']' || c == ':' || c == ';' ||
          c == '@' || c == '\\' || c == ',' || c == '"')
        return false;
    }
  }
  if (domain.front() == '[') return domain.back() == ']';
  if (domain.front() == '.' || domain.back() == '.' || domain.find("..") != std::string_view::npos) return false;
  for (char c : domain) {
    auto u = static_cast<unsigned char>(c);
    if (!(is_alpha(c) || is_digit(c) || c == '-' || c == '.' || u >= 0x80)) return false;
  }
  return true;
}

// An absolute URI (RFC 3986): a scheme, ":", and the rest made only of
// characters a URI may hold, with well-formed percent escapes.
bool uri(std::string_view s) {
  auto colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0 || !is_alpha(s[0])) return false;
  for (std::size_t i = 1; i < colon; ++i)
    if (!(is_alpha(s[i]) || is_digit(s[i]) || s[i] == '+' || s[i] == '-' || s[i] == '.')) return false;
  static constexpr std::string_view kAllowed = "-._~:/?#[]@!$&'()*+,;=";
  for (std::size_t i = colon + 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !is_hex(s[i + 1]) || !is_hex(s[i + 2])) return false;
      i += 2;
    } else if (!(is_alpha(c) || is_digit(c) || kAllowed.find(c) != std::string_view::npos)) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<FormatKind> format_kind(std::string_view name) {
  if (name == "date-time") return FormatKind::DateTime;
  if (name == "date") return FormatKind::Date;
  if (name == "time") return FormatKind::Time;
  if (name == "email") return FormatKind::Email;
  if (name == "uri") return FormatKind::Uri;
  if (name == "uuid") return FormatKind::Uuid;
  if (name == "ipv4") return FormatKind::Ipv4;
  return std::nullopt;
}

bool matches_format(FormatKind kind, std::string_view text) {
  switch (kind) {
    case FormatKind::DateTime: return date_time(text);
    case FormatKind::Date: return full_date(text);
    case FormatKind::Time: return full_time(text);
    case FormatKind::Email: return email(text);
    case FormatKind::Uri: return uri(text);
    case FormatKind::Uuid: return uuid(text);
    case FormatKind::Ipv4: return ipv4(text);
  }
  return true;
}

}  // namespace nuvex::json_schema
