#include "json_schema/ecma_regex.hpp"

#include <fmt/format.h>

namespace nuvex::json_schema::detail {
namespace {

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The four hex digits of a `\uXXXX` escape at `pos`, or -1.
long hex4(std::string_view s, std::size_t pos) {
  if (pos + 6 > s.size() || s[pos] != '\\' || s[pos + 1] != 'u') return -1;
  for (std::size_t i = pos + 2; i < pos + 6; ++i)
    if (!is_hex(s[i])) return -1;
  return std::stol(std::string(s.substr(pos + 2, 4)), nullptr, 16);
}

}  // namespace

std::string ecma_to_pcre(std::string_view p) {
  std::string out;
  out.reserve(p.size() + 8);
  bool in_class = false;
  for (std::size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c != '\\' || i + 1 == p.size()) {
      if (c == '[' && !in_class) in_class = true;
      else if (c == ']' && in_class) in_class = false;
      out += c;
      continue;
    }
    char n = p[++i];
    switch (n) {
      case 'd': out += in_class ? "0-9" : "[0-9]"; break;
      case 'D': out += in_class ? "\\D" : "[^0-9]"; break;
      case 'w': out += in_class ? "A-Za-z0-9_" : "[A-Za-z0-9_]"; break;
      case 'W': out += in_class ? "\\W" : "[^A-Za-z0-9_]"; break;
      case 'u': {
        if (i + 1 < p.size() && p[i + 1] == '{') {
          auto close = p.find('}', i + 2);
          if (close != std::string_view::npos && close > i + 2) {
            out += fmt::format("\\x{{{}}}", p.substr(i + 2, close - i - 2));
            i = close;
            break;
          }
        }
        long unit = hex4(p, i - 1);
        if (unit < 0) {
          out += "\\u";  // PCRE2 refuses it, and so the schema is refused
          break;
        }
        long low = unit >= 0xD800 && unit <= 0xDBFF ? hex4(p, i + 5) : -1;
        if (low >= 0xDC00 && low <= 0xDFFF) {
          out += fmt::format("\\x{{{:X}}}", 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
          i += 10;
        } else {
          out += fmt::format("\\x{{{:X}}}", unit);
          i += 4;
        }
        break;
      }
      default: out += '\\'; out += n;
    }
  }
  return out;
}

}  // namespace nuvex::json_schema::detail
