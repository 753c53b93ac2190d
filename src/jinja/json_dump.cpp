#include "jinja/json_dump.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "jinja/value.hpp"

namespace nuvex::jinja {

namespace {

void dump_string(std::string& out, const std::string& s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    auto cp = base::decode_code_point(s, i);
    i += cp.size;
    char32_t c = cp.value;
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
      case '<': out += "\\u003c"; continue;
      case '>': out += "\\u003e"; continue;
      case '&': out += "\\u0026"; continue;
      case '\'': out += "\\u0027"; continue;
      default: break;
    }
    if (c < 0x20 || c >= 0x7f) {
      if (c >= 0x10000) {
        char32_t v = c - 0x10000;
        out += fmt::format("\\u{:04x}\\u{:04x}", 0xD800 + (v >> 10), 0xDC00 + (v & 0x3FF));
      } else {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
      }
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void dump(std::string& out, const base::Json& v, std::optional<std::size_t> indent, std::size_t depth,
          std::size_t limit) {
  if (out.size() > limit) return;
  auto newline = [&](std::size_t d) {
    out += '\n';
    out.append(*indent * d, ' ');
  };
  switch (v.type()) {
    case base::Json::value_t::null: out += "null"; return;
    case base::Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; return;
    case base::Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) out += "NaN";
      else if (std::isinf(d)) out += d < 0 ? "-Infinity" : "Infinity";
      else append_float(out, d);
      return;
    }
    case base::Json::value_t::string: dump_string(out, v.get_ref<const std::string&>()); return;
    case base::Json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        return;
      }
      out += '[';
      bool first = true;
      for (const auto& item : v) {
        if (!first) out += indent ? "," : ", ";
        first = false;
        if (indent) newline(depth + 1);
        dump(out, item, indent, depth + 1, limit);
        if (out.size() > limit) return;
      }
      if (indent) newline(depth);
      out += ']';
      return;
    }
    case base::Json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        return;
      }
      // Members sorted where they lie: looking each key up again would scan
      // the ordered map once per key.
      std::vector<std::pair<const std::string*, const base::Json*>> members;
      members.reserve(v.size());
      for (const auto& [k, x] : v.get_ref<const base::Json::object_t&>()) members.emplace_back(&k, &x);
      std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
      out += '{';
      bool first = true;
      for (const auto& [k, x] : members) {
        if (!first) out += indent ? "," : ", ";
        first = false;
        if (indent) newline(depth + 1);
        dump_string(out, *k);
        out += ": ";
        dump(out, *x, indent, depth + 1, limit);
        if (out.size() > limit) return;
      }
      if (indent) newline(depth);
      out += '}';
      return;
    }
    default: append_str(out, v); return;
  }
}

}  // namespace

std::string html_safe_json(const base::Json& value, std::optional<std::size_t> indent, std::size_t limit) {
  std::string out;
  dump(out, value, indent, 0, limit);
  return out;
}

}  // namespace nuvex::jinja
