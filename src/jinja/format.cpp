#include "jinja/format.hpp"

#include <cmath>

#include <fmt/format.h>

#include "jinja/number.hpp"
#include "jinja/value.hpp"

namespace nuvex::jinja {

std::expected<std::string, std::string> printf_format(std::string_view format, const std::vector<base::Json>& args,
                                                      const base::Json* mapping) {
  std::string out;
  std::size_t next_arg = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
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
      if (!mapping) return std::unexpected("format requires a mapping");
      auto it = mapping->find(std::string(format.substr(i + 1, close - i - 1)));
      if (it == mapping->end()) return std::unexpected(fmt::format("'{}'", format.substr(i + 1, close - i - 1)));
      arg = &*it;
      i = close + 1;
    }
    std::string flags;
    while (i < format.size() && std::string_view("-+ 0#").find(format[i]) != std::string_view::npos)
      flags += format[i++];
    std::string width, precision;
    while (i < format.size() && format[i] >= '0' && format[i] <= '9') width += format[i++];
    bool has_precision = false;
    if (i < format.size() && format[i] == '.') {
      has_precision = true;
      ++i;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9') precision += format[i++];
    }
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
    std::string spec = "{:";
    bool left = flags.find('-') != std::string::npos;
    if (left) spec += '<';
    else if (flags.find('0') != std::string::npos && conv != 's' && conv != 'r' && conv != 'c') spec += '0';
    if (flags.find('+') != std::string::npos) spec.insert(2, "+");
    else if (flags.find(' ') != std::string::npos) spec.insert(2, " ");
    if (flags.find('#') != std::string::npos && (conv == 'x' || conv == 'X' || conv == 'o')) spec += '#';
    spec += width;
    std::string piece;
    switch (conv) {
      case 's':
      case 'r': {
        std::string text;
        if (conv == 's') append_str(text, *arg);
        else append_repr(text, *arg);
        if (has_precision) text = text.substr(0, std::stoul(precision.empty() ? "0" : precision));
        piece = fmt::format(fmt::runtime(std::string("{:") + (left ? "<" : ">") + width + "}"), text);
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X':
      case 'o':
      case 'c': {
        if (!is_numeric(*arg)) {
          if (conv == 'c' && arg->is_string()) {
            piece = arg->get<std::string>();
            break;
          }
          return std::unexpected(fmt::format("%{} format: a real number is required, not {}", conv, type_name(*arg)));
        }
        std::int64_t n = as_int(*arg);
        if (conv == 'c') {
          std::string ch;
          ch += static_cast<char>(n);
          piece = ch;
          break;
        }
        spec += (conv == 'x' || conv == 'X' || conv == 'o') ? std::string(1, conv) : std::string("d");
        piece = fmt::format(fmt::runtime(spec + "}"), n);
        break;
      }
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G': {
        if (!is_numeric(*arg))
          return std::unexpected(fmt::format("must be real number, not {}", type_name(*arg)));
        spec += "." + (has_precision ? (precision.empty() ? std::string("0") : precision) : std::string("6"));
        spec += conv;
        piece = fmt::format(fmt::runtime(spec + "}"), as_double(*arg));
        break;
      }
      default: return std::unexpected(fmt::format("unsupported format character '{}'", conv));
    }
    out += piece;
  }
  if (!mapping && next_arg < args.size()) return std::unexpected("not all arguments converted during string formatting");
  return out;
}

}  // namespace nuvex::jinja
