#include "jinja/value.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace nuvex::jinja {

void append_float(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "nan";
    return;
  }
  if (std::isinf(d)) {
    out += d < 0 ? "-inf" : "inf";
    return;
  }
  // Shortest round-trip digits, laid out the way Python's repr does: fixed
  // notation for exponents from -4 to 15, scientific otherwise.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(end - buf));
  bool negative = sci.front() == '-';
  if (negative) sci.remove_prefix(1);
  std::size_t e_pos = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e_pos))
    if (c != '.') digits += c;
  int exponent = std::atoi(std::string(sci.substr(e_pos + 1)).c_str());
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
  if (negative) out += '-';
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else if (static_cast<std::size_t>(exponent) + 1 >= digits.size()) {
      out += digits;
      out.append(static_cast<std::size_t>(exponent) + 1 - digits.size(), '0');
      out += ".0";
    } else {
      out.append(digits, 0, static_cast<std::size_t>(exponent) + 1);
      out += '.';
      out.append(digits, static_cast<std::size_t>(exponent) + 1);
    }
    return;
  }
  out += digits[0];
  if (digits.size() > 1) {
    out += '.';
    out.append(digits, 1);
  }
  out += fmt::format("e{}{:02d}", exponent < 0 ? '-' : '+', std::abs(exponent));
}

namespace {

void append_string_repr(std::string& out, const std::string& s) {
  char quote = (s.find('\'') != std::string::npos && s.find('"') == std::string::npos) ? '"' : '\'';
  out += quote;
  for (std::size_t i = 0; i < s.size();) {
    auto cp = base::decode_code_point(s, i);
    char32_t c = cp.value;
    if (!cp.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
    } else if (c == static_cast<char32_t>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
    } else {
      out.append(s, i, cp.size);
    }
    i += cp.size;
  }
  out += quote;
}

void append_python(std::string& out, const base::Json& value, bool repr) {
  switch (value.type()) {
    case base::Json::value_t::null: out += "None"; return;
    case base::Json::value_t::boolean: out += value.get<bool>() ? "True" : "False"; return;
    case base::Json::value_t::number_integer: out += fmt::format("{}", value.get<std::int64_t>()); return;
    case base::Json::value_t::number_unsigned: out += fmt::format("{}", value.get<std::uint64_t>()); return;
    case base::Json::value_t::number_float: append_float(out, value.get<double>()); return;
    case base::Json::value_t::string:
      if (repr) append_string_repr(out, value.get_ref<const std::string&>());
      else out += value.get_ref<const std::string&>();
      return;
    case base::Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        append_python(out, item, true);
      }
      out += ']';
      return;
    }
    case base::Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, v] : value.items()) {
        if (!first) out += ", ";
        first = false;
        append_string_repr(out, k);
        out += ": ";
        append_python(out, v, true);
      }
      out += '}';
      return;
    }
    default: out += "None"; return;
  }
}

}  // namespace

void append_str(std::string& out, const base::Json& value) { append_python(out, value, false); }
void append_repr(std::string& out, const base::Json& value) { append_python(out, value, true); }

std::string str(const base::Json& value) {
  if (value.is_string()) return value.get<std::string>();
  std::string out;
  append_str(out, value);
  return out;
}

bool truthy(const base::Json& value) {
  switch (value.type()) {
    case base::Json::value_t::null: return false;
    case base::Json::value_t::boolean: return value.get<bool>();
    case base::Json::value_t::number_integer: return value.get<std::int64_t>() != 0;
    case base::Json::value_t::number_unsigned: return value.get<std::uint64_t>() != 0;
    case base::Json::value_t::number_float: return value.get<double>() != 0.0;
    case base::Json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case base::Json::value_t::array:
    case base::Json::value_t::object: return !value.empty();
    default: return false;
  }
}

std::string_view type_name(const base::Json& value) {
  switch (value.type()) {
    case base::Json::value_t::null: return "NoneType";
    case base::Json::value_t::boolean: return "bool";
    case base::Json::value_t::number_integer:
    case base::Json::value_t::number_unsigned: return "int";
    case base::Json::value_t::number_float: return "float";
    case base::Json::value_t::string: return "str";
    case base::Json::value_t::array: return "list";
    case base::Json::value_t::object: return "dict";
    default: return "object";
  }
}

}  // namespace nuvex::jinja
