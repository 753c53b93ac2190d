#include "jinja/format.hpp"

#include <charconv>
#include <cmath>
#include <optional>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "jinja/number.hpp"
#include "jinja/runtime.hpp"
#include "jinja/value.hpp"

namespace nuvex::jinja {

namespace {

// Widths and precisions beyond this are refused rather than allocated.
constexpr std::size_t kMaxWidth = 1'000'000;

std::optional<std::size_t> read_count(std::string_view format, std::size_t& i) {
  std::size_t start = i;
  while (i < format.size() && format[i] >= '0' && format[i] <= '9') ++i;
  std::size_t n = 0;
  if (i == start) return std::nullopt;
  auto [_, ec] = std::from_chars(format.data() + start, format.data() + i, n);
  if (ec != std::errc() || n > kMaxWidth) return kMaxWidth + 1;
  return n;
}

}  // namespace

base::Expected<std::string, std::string> printf_format(std::string_view format, const std::vector<base::Json>& args,
                                                       const base::Json* mapping) {
  std::string out;
  std::size_t next_arg = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    // Each field adds at most a width's worth beyond its value, but a format
    // can hold many fields.
    if (out.size() > kMaxTextBytes) return std::unexpected(too_large_message("formatted text"));
    char c = format[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (++i >= format.size()) return std::unexpected("incomplete format");
    const base::Json* arg = nullptr;
    if (format[i] == '(') {
      std::size_t close = format.find(')', i);
      if (close == std::string_view::npos) return std::unexpected("incomplete format key");
      if (!mapping || !mapping->is_object()) return std::unexpected("format requires a mapping");
      std::string key(format.substr(i + 1, close - i - 1));
      auto it = mapping->find(key);
      if (it == mapping->end()) return std::unexpected(fmt::format("'{}'", key));
      arg = &*it;
      i = close + 1;
    }
    bool left = false, zero = false, alt = false;
    char sign = '\0';
    for (; i < format.size(); ++i) {
      char f = format[i];
      if (f == '-') left = true;
      else if (f == '0') zero = true;
      else if (f == '#') alt = true;
      else if (f == '+') sign = '+';
      else if (f == ' ') sign = sign == '+' ? '+' : ' ';
      else break;
    }
    std::optional<std::size_t> width = read_count(format, i);
    std::optional<std::size_t> precision;
    if (i < format.size() && format[i] == '.') {
      ++i;
      precision = read_count(format, i).value_or(0);
    }
    if ((width && *width > kMaxWidth) || (precision && *precision > kMaxWidth))
      return std::unexpected("width or precision too large");
    if (i >= format.size()) return std::unexpected("incomplete format");
    char conv = format[i];
    if (conv == '%') {
      out += '%';
      continue;
    }
    if (!arg) {
      if (next_arg >= args.size()) return std::unexpected("not enough arguments for format string");
      arg = &args[next_arg++];
    }
    // The {fmt} spec: [align][sign][#][0][width][.precision][type].
    auto spec = [&](bool numeric, std::string_view type, std::optional<std::size_t> prec) {
      std::string s = "{:";
      if (left) s += '<';
      else if (!numeric) s += '>';
      if (numeric && sign) s += sign;
      if (numeric && alt) s += '#';
      if (numeric && zero && !left) s += '0';
      if (width) s += std::to_string(*width);
      if (prec) s += "." + std::to_string(*prec);
      s += type;
      s += '}';
      return s;
    };
    try {
      switch (conv) {
        case 's':
        case 'r': {
          std::string text;
          if (conv == 's') append_str(text, *arg);
          else append_repr(text, *arg);
          if (precision) text.resize(base::code_point_offset(text, *precision));
          out += fmt::format(fmt::runtime(spec(false, "", std::nullopt)), text);
          break;
        }
        case 'c': {
          std::string ch;
          if (arg->is_string()) ch = arg->get<std::string>().substr(0, 1);
          else if (is_integral(*arg)) ch = std::string(1, static_cast<char>(as_int(*arg)));
          else return std::unexpected("%c requires int or char");
          out += fmt::format(fmt::runtime(spec(false, "", std::nullopt)), ch);
          break;
        }
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o': {
          if (!is_numeric(*arg))
            return std::unexpected(fmt::format("%{} format: a real number is required, not {}", conv, type_name(*arg)));
          std::string_view type = (conv == 'x' || conv == 'X' || conv == 'o') ? std::string_view(&conv, 1) : "d";
          out += fmt::format(fmt::runtime(spec(true, type, std::nullopt)), as_int(*arg));
          break;
        }
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G': {
          if (!is_numeric(*arg)) return std::unexpected(fmt::format("must be real number, not {}", type_name(*arg)));
          out +=
              fmt::format(fmt::runtime(spec(true, std::string_view(&conv, 1), precision.value_or(6))), as_double(*arg));
          break;
        }
        default: return std::unexpected(fmt::format("unsupported format character '{}'", conv));
      }
    } catch (const fmt::format_error& e) {
      return std::unexpected(std::string(e.what()));
    }
  }
  if (!mapping && next_arg < args.size())
    return std::unexpected("not all arguments converted during string formatting");
  if (out.size() > kMaxTextBytes) return std::unexpected(too_large_message("formatted text"));
  return out;
}

}  // namespace nuvex::jinja
