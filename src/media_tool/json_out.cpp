#include "media_tool/json_out.hpp"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

namespace vestrel {

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0.
std::size_t utf8_sequence(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  std::size_t n = 0;
  std::uint32_t min = 0;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) n = 2, min = 0x80;
  else if (c >= 0xE0 && c <= 0xEF) n = 3, min = 0x800;
  else if (c >= 0xF0 && c <= 0xF4) n = 4, min = 0x10000;
  else return 0;
  if (s.size() < n) return 0;
  std::uint32_t cp = c & (0x7F >> n);
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

void write_string(std::string& out, std::string_view s) {
  out += '"';
  while (!s.empty()) {
    const char c = s.front();
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          static constexpr char hex[] = "0123456789abcdef";
          out += "\\u00";
          out += hex[(c >> 4) & 0xF];
          out += hex[c & 0xF];
        } else if (static_cast<unsigned char>(c) >= 0x80) {
          // Texts are Unicode: a byte that starts no valid sequence (a file
          // name that is not UTF-8) becomes the replacement character.
          const std::size_t n = utf8_sequence(s);
          if (n == 0) {
            out += "\xEF\xBF\xBD";
            s.remove_prefix(1);
          } else {
            out.append(s.substr(0, n));
            s.remove_prefix(n);
          }
          continue;
        } else {
          out += c;
        }
    }
    s.remove_prefix(1);
  }
  out += '"';
}

std::string shortest(double v, std::chars_format format) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v, format);
  return std::string(buf, r.ptr);
}

// The shorter of the plain and the exponent form, each the shortest that
// reads back.
std::string shortest(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

bool write_value(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        write_string(out, key);
        out += ':';
        if (!write_value(out, item)) return false;
      }
      out += '}';
      return true;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += ',';
        first = false;
        if (!write_value(out, item)) return false;
      }
      out += ']';
      return true;
    }
    case Json::value_t::string: write_string(out, v.get_ref<const std::string&>()); return true;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return true;
    case Json::value_t::number_integer: out += std::to_string(v.get<std::int64_t>()); return true;
    case Json::value_t::number_unsigned: out += std::to_string(v.get<std::uint64_t>()); return true;
    case Json::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) return false;
      out += shortest(d);
      return true;
    }
    case Json::value_t::null: out += "null"; return true;
    default: return false;
  }
}

}  // namespace

Result<std::string> serialize(const Json& value) {
  std::string out;
  if (!write_value(out, value)) return fail("Invalid number in JSON result");
  return out;
}

std::string seconds_text(double seconds) {
  const double magnitude = std::fabs(seconds);
  if (seconds != 0 && (magnitude < 1e-4 || magnitude >= 9007199254740992.0))
    return shortest(seconds, std::chars_format::scientific);
  std::string text = shortest(seconds, std::chars_format::fixed);
  if (text.find('.') == std::string::npos) text += ".0";
  return text;
}

Result<void> write_stdout(const std::string& bytes) {
  std::string_view rest(bytes);
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(system_error_text(errno));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace vestrel
