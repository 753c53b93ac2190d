// The built-in filters, each as Jinja2 documents it.

#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "jinja/format.hpp"
#include "jinja/json_dump.hpp"
#include "jinja/number.hpp"
#include "jinja/runtime.hpp"
#include "jinja/text.hpp"

namespace nuvex::jinja {

using base::Json;

namespace {

// Widths beyond this are refused rather than allocated.
constexpr std::int64_t kMaxWidth = 1'000'000;

// ---- argument helpers ----

Result<bool> arg_bool(Renderer& r, const CallValues& a, std::size_t i, std::string_view name, bool dflt,
                      std::size_t line) {
  const Value* v = a.get(i, name);
  if (!v) return dflt;
  return r.to_bool(*v, line);
}

Result<std::int64_t> arg_int(Renderer& r, const CallValues& a, std::size_t i, std::string_view name, std::int64_t dflt,
                             std::size_t line) {
  const Value* v = a.get(i, name);
  if (!v) return dflt;
  const Json& j = *NUVEX_TRY(r.require(*v, line));
  if (!is_numeric(j))
    return r.error(ErrorKind::InvalidOperation,
                   fmt::format("argument '{}' must be an integer, not '{}'", name, type_name(j)), line);
  return as_int(j);
}

Result<std::optional<std::string>> arg_str(Renderer& r, const CallValues& a, std::size_t i, std::string_view name,
                                           std::size_t line) {
  const Value* v = a.get(i, name);
  if (!v || (v->is_json() && v->json().is_null())) return std::nullopt;
  return NUVEX_TRY(r.to_str(*v, line));
}

Result<std::string> input_str(Renderer& r, const Value& v, std::size_t line) { return r.to_str(v, line); }

// A value's items as a list (a string's characters, a dict's keys).
Result<std::vector<Value>> items_of(Renderer& r, const Value& v, std::size_t line) { return r.iterate(v, line); }

Value owned_list(const std::vector<Value>& items) {
  Json out = Json::array();
  for (const auto& v : items) out.push_back(v.to_json());
  return Value::owned(std::move(out));
}

// The sort key of an item: an attribute path when given.
Result<Value> key_of(Renderer& r, const Value& item, const std::optional<std::string>& attribute, std::size_t line) {
  if (!attribute) return item;
  return r.get_path(item, *attribute, line);
}

Result<void> sort_values(Renderer& r, std::vector<Value>& items, const std::optional<std::string>& attribute,
                         bool case_sensitive, bool reverse, std::size_t line) {
  std::vector<std::pair<Value, std::size_t>> keyed;
  keyed.reserve(items.size());
  for (std::size_t i = 0; i < items.size(); ++i) keyed.emplace_back(NUVEX_TRY(key_of(r, items[i], attribute, line)), i);
  std::optional<TemplateError> failure;
  std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& a, const auto& b) {
    if (failure) return false;
    auto c = r.compare(a.first, b.first, line, case_sensitive);
    if (!c) {
      failure = c.error();
      return false;
    }
    return reverse ? *c > 0 : *c < 0;
  });
  if (failure) return std::unexpected(*failure);
  std::vector<Value> sorted;
  sorted.reserve(items.size());
  for (auto& [_, i] : keyed) sorted.push_back(items[i]);
  items = std::move(sorted);
  return {};
}

// ---- the filters ----

Result<Value> f_default(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  bool boolean = NUVEX_TRY(arg_bool(r, a, 1, "boolean", false, line));
  bool use_default = v.is_undefined() || (boolean && !NUVEX_TRY(r.to_bool(v, line)));
  if (!use_default) return v;
  if (const Value* d = a.get(0, "default_value")) return *d;
  return Value::owned("");
}

Result<Value> f_length(Renderer& r, const Value& v, const CallValues&, std::size_t line) {
  if (v.is_undefined()) return Value::owned(0);
  const Json& j = *NUVEX_TRY(r.require(v, line));
  if (j.is_string())
    return Value::owned(static_cast<std::int64_t>(base::count_code_points(j.get_ref<const std::string&>())));
  if (j.is_array() || j.is_object()) return Value::owned(static_cast<std::int64_t>(j.size()));
  return r.error(ErrorKind::InvalidOperation, fmt::format("object of type '{}' has no len()", type_name(j)), line);
}

Result<Value> f_upper(Renderer& r, const Value& v, const CallValues&, std::size_t line) {
  return Value::owned(base::to_upper(NUVEX_TRY(input_str(r, v, line))));
}
Result<Value> f_lower(Renderer& r, const Value& v, const CallValues&, std::size_t line) {
  return Value::owned(base::to_lower(NUVEX_TRY(input_str(r, v, line))));
}
Result<Value> f_title(Renderer& r, const Value& v, const CallValues&, std::size_t line) {
  return Value::owned(title_case(NUVEX_TRY(input_str(r, v, line))));
}
Result<Value> f_capitalize(Renderer& r, const Value& v, const CallValues&, std::size_t line) {
  return Value::owned(capitalize(NUVEX_TRY(input_str(r, v, line))));
}

Result<Value> f_trim(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  std::string s = NUVEX_TRY(input_str(r, v, line));
  auto chars = NUVEX_TRY(arg_str(r, a, 0, "chars", line));
  if (chars) return Value::owned(std::string(trim_chars(s, *chars, true, true)));
  return Value::owned(std::string(trim(s)));
}

Result<Value> f_replace(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  std::string s = NUVEX_TRY(input_str(r, v, line));
  auto from = NUVEX_TRY(arg_str(r, a, 0, "old", line));
  auto to = NUVEX_TRY(arg_str(r, a, 1, "new", line));
  if (!from || !to) return r.error(ErrorKind::InvalidOperation, "replace expects the old and new texts", line);
  std::string out = replace_all(s, *from, *to, NUVEX_TRY(arg_int(r, a, 2, "count", -1, line)), kMaxTextBytes);
  NUVEX_TRY(r.check_size(out.size(), "replaced text", line));
  return Value::owned(std::move(out));
}

Result<Value> f_join(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  std::string sep = NUVEX_TRY(arg_str(r, a, 0, "d", line)).value_or("");
  auto attribute = NUVEX_TRY(arg_str(r, a, 1, "attribute", line));
  std::string out;
  if (!attribute && v.is_json() && v.json().is_string()) {
    // The size is known before anything is built: a separator between each
    // two characters.
    const std::string& s = v.json().get_ref<const std::string&>();
    const std::size_t n = base::count_code_points(s);
    if (n > 1 && !sep.empty() &&
        (n - 1 > kMaxTextBytes / sep.size() || s.size() + (n - 1) * sep.size() > kMaxTextBytes))
      return r.size_error("joined text", line);
    out.reserve(s.size() + (n > 1 ? (n - 1) * sep.size() : 0));
    for (std::size_t i = 0; i < s.size();) {
      const std::size_t len = base::decode_code_point(s, i).size;
      if (i > 0) out += sep;
      out.append(s, i, len);
      i += len;
    }
    return Value::owned(std::move(out));
  }
  bool first = true;
  for (const auto& item : NUVEX_TRY(items_of(r, v, line))) {
    if (!first) out += sep;
    first = false;
    NUVEX_TRY(r.append(out, NUVEX_TRY(key_of(r, item, attribute, line)), line));
    NUVEX_TRY(r.check_size(out.size(), "joined text", line));
  }
  return Value::owned(std::move(out));
}

Result<Value> f_first(Renderer& r, const Value& v, const CallValues&, std::size_t line) {
  auto items = NUVEX_TRY(items_of(r, v, line));
  if (items.empty()) return Value::undefined("No first item, sequence was empty.");
  return items.front();
}
Result<Value> f_last(Renderer& r, const Value& v, const CallValues&, std::size_t line) {
  auto items = NUVEX_TRY(items_of(r, v, line));
  if (items.empty()) return Value::undefined("No last item, sequence was empty.");
  return items.back();
}

Result<Value> f_list(Renderer& r, const Value& v, const CallValues&, std::size_t line) {
  if (v.is_json() && v.json().is_array()) return v;
  return owned_list(NUVEX_TRY(items_of(r, v, line)));
}

Result<Value> f_sort(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  auto items = NUVEX_TRY(items_of(r, v, line));
  bool reverse = NUVEX_TRY(arg_bool(r, a, 0, "reverse", false, line));
  bool case_sensitive = NUVEX_TRY(arg_bool(r, a, 1, "case_sensitive", false, line));
  auto attribute = NUVEX_TRY(arg_str(r, a, 2, "attribute", line));
  NUVEX_TRY(sort_values(r, items, attribute, case_sensitive, reverse, line));
  return owned_list(items);
}

Result<Value> f_unique(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  bool case_sensitive = NUVEX_TRY(arg_bool(r, a, 0, "case_sensitive", false, line));
  auto attribute = NUVEX_TRY(arg_str(r, a, 1, "attribute", line));
  std::vector<Value> out;
  std::vector<Json> seen;
  for (const auto& item : NUVEX_TRY(items_of(r, v, line))) {
    // Each item is compared with every one kept before it: a long list
    // takes long, so the caller's token may end it.
    NUVEX_TRY(r.check_cancel(line));
    Json key = NUVEX_TRY(key_of(r, item, attribute, line)).to_json();
    if (!case_sensitive && key.is_string()) key = base::to_lower(key.get_ref<const std::string&>());
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(std::move(key));
    out.push_back(item);
  }
  return owned_list(out);
}

Result<Value> f_reverse(Renderer& r, const Value& v, const CallValues&, std::size_t line) {
  if (v.is_json() && v.json().is_string()) {
    auto chars = code_points(v.json().get_ref<const std::string&>());
    std::string out;
    for (auto it = chars.rbegin(); it != chars.rend(); ++it) out += *it;
    return Value::owned(std::move(out));
  }
  auto items = NUVEX_TRY(items_of(r, v, line));
  std::reverse(items.begin(), items.end());
  return owned_list(items);
}

// The arguments after the first `skip` positional ones, for passing on.
CallValues rest_args(const CallValues& a, std::size_t skip) {
  CallValues out;
  for (std::size_t i = skip; i < a.positional.size(); ++i) out.positional.push_back(a.positional[i]);
  return out;
}

Result<Value> f_map(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  auto items = NUVEX_TRY(items_of(r, v, line));
  std::vector<Value> out;
  out.reserve(items.size());
  if (auto attribute = NUVEX_TRY(arg_str(r, a, 99, "attribute", line)); attribute && a.positional.empty()) {
    const Value* dflt = a.get(99, "default");
    for (const auto& item : items) {
      Value x = NUVEX_TRY(r.get_path(item, *attribute, line));
      out.push_back(x.is_undefined() && dflt ? *dflt : x);
    }
    return owned_list(out);
  }
  auto name = NUVEX_TRY(arg_str(r, a, 0, "name", line));
  if (!name) return r.error(ErrorKind::InvalidOperation, "map requires a filter name or attribute=", line);
  CallValues pass = rest_args(a, 1);
  for (const auto& item : items) out.push_back(NUVEX_TRY(r.apply_filter(*name, item, pass, line)));
  return owned_list(out);
}

Result<Value> select_impl(Renderer& r, const Value& v, const CallValues& a, std::size_t line, bool by_attr,
                          bool keep_when) {
  auto items = NUVEX_TRY(items_of(r, v, line));
  std::size_t skip = 0;
  std::optional<std::string> attribute;
  if (by_attr) {
    attribute = NUVEX_TRY(arg_str(r, a, 0, "attribute", line));
    if (!attribute) return r.error(ErrorKind::InvalidOperation, "an attribute name is required", line);
    skip = 1;
  }
  auto test = NUVEX_TRY(arg_str(r, a, skip, "test", line));
  CallValues pass = rest_args(a, skip + 1);
  std::vector<Value> out;
  for (const auto& item : items) {
    Value x = NUVEX_TRY(key_of(r, item, attribute, line));
    bool ok = test ? NUVEX_TRY(r.apply_test(*test, x, pass, line)) : NUVEX_TRY(r.to_bool(x, line));
    if (ok == keep_when) out.push_back(item);
  }
  return owned_list(out);
}
Result<Value> f_select(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  return select_impl(r, v, a, line, false, true);
}
Result<Value> f_reject(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  return select_impl(r, v, a, line, false, false);
}
Result<Value> f_selectattr(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  return select_impl(r, v, a, line, true, true);
}
Result<Value> f_rejectattr(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  return select_impl(r, v, a, line, true, false);
}

Result<Value> f_items(Renderer& r, const Value& v, const CallValues&, std::size_t line) {
  if (v.is_undefined()) return Value::owned(Json::array());
  const Json& j = *NUVEX_TRY(r.require(v, line));
  if (!j.is_object())
    return r.error(ErrorKind::InvalidOperation,
                   fmt::format("can only get item pairs from a mapping, not '{}'", type_name(j)), line);
  Json out = Json::array();
  for (const auto& [k, x] : j.items()) out.push_back(Json::array({k, x}));
  return Value::owned(std::move(out));
}

Result<Value> f_dictsort(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  bool case_sensitive = NUVEX_TRY(arg_bool(r, a, 0, "case_sensitive", false, line));
  std::string by = NUVEX_TRY(arg_str(r, a, 1, "by", line)).value_or("key");
  bool reverse = NUVEX_TRY(arg_bool(r, a, 2, "reverse", false, line));
  if (by != "key" && by != "value")
    return r.error(ErrorKind::InvalidOperation, "You can only sort by either \"key\" or \"value\"", line);
  Value pairs = NUVEX_TRY(f_items(r, v, {}, line));
  std::vector<Value> items;
  for (const auto& p : pairs.json()) items.push_back(pairs.child(p));
  NUVEX_TRY(sort_values(r, items, by == "key" ? "0" : "1", case_sensitive, reverse, line));
  return owned_list(items);
}

Result<Value> f_tojson(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  const Json& j = *NUVEX_TRY(r.require(v, line));
  const Value* indent = a.get(0, "indent");
  std::optional<std::size_t> n;
  if (indent && !(indent->is_json() && indent->json().is_null())) {
    std::int64_t width = NUVEX_TRY(arg_int(r, a, 0, "indent", 0, line));
    if (width > kMaxWidth) return r.error(ErrorKind::InvalidOperation, "tojson indent too large", line);
    n = static_cast<std::size_t>(std::max<std::int64_t>(0, width));
  }
  std::string out = html_safe_json(j, n, kMaxTextBytes);
  NUVEX_TRY(r.check_size(out.size(), "JSON text", line));
  return Value::owned(std::move(out));
}

Result<Value> f_string(Renderer& r, const Value& v, const CallValues&, std::size_t line) {
  return Value::owned(NUVEX_TRY(input_str(r, v, line)));
}

// Python's int() of a text: optional sign, digits with single underscores, white space around.
std::optional<std::int64_t> parse_int(std::string_view s, int base) {
  s = trim(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if ((base == 16 && (s.starts_with("0x") || s.starts_with("0X"))) ||
      (base == 8 && (s.starts_with("0o") || s.starts_with("0O"))) ||
      (base == 2 && (s.starts_with("0b") || s.starts_with("0B"))))
    s.remove_prefix(2);
  if (s.empty() || s.front() == '_' || s.back() == '_') return std::nullopt;
  std::int64_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      if (s[i - 1] == '_') return std::nullopt;
      continue;
    }
    int d = (c >= '0' && c <= '9')   ? c - '0'
            : (c >= 'a' && c <= 'z') ? c - 'a' + 10
            : (c >= 'A' && c <= 'Z') ? c - 'A' + 10
                                     : 99;
    if (d >= base) return std::nullopt;
    if (__builtin_mul_overflow(n, base, &n) || __builtin_add_overflow(n, d, &n)) return std::nullopt;
  }
  return negative ? -n : n;
}

std::optional<double> parse_float(std::string_view s) {
  std::string t(trim(s));
  if (t.empty()) return std::nullopt;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  if (end != t.c_str() + t.size()) return std::nullopt;
  return d;
}

Result<Value> f_int(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  Value dflt = a.get(0, "default") ? *a.get(0, "default") : Value::owned(0);
  int base_n = static_cast<int>(NUVEX_TRY(arg_int(r, a, 1, "base", 10, line)));
  if (v.is_undefined()) return dflt;
  const Json& j = *NUVEX_TRY(r.require(v, line));
  if (j.is_number_float()) {
    double d = j.get<double>();
    if (!std::isfinite(d)) return dflt;
    return Value::owned(float_to_int(d));
  }
  if (is_integral(j)) return Value::owned(as_int(j));
  if (j.is_string()) {
    if (auto n = parse_int(j.get_ref<const std::string&>(), base_n)) return Value::owned(*n);
    if (auto d = parse_float(j.get_ref<const std::string&>()); d && std::isfinite(*d))
      return Value::owned(float_to_int(*d));
  }
  return dflt;
}

Result<Value> f_float(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  Value dflt = a.get(0, "default") ? *a.get(0, "default") : Value::owned(0.0);
  if (v.is_undefined()) return dflt;
  const Json& j = *NUVEX_TRY(r.require(v, line));
  if (is_numeric(j)) return Value::owned(as_double(j));
  if (j.is_string())
    if (auto d = parse_float(j.get_ref<const std::string&>())) return Value::owned(*d);
  return dflt;
}

Result<Value> f_abs(Renderer& r, const Value& v, const CallValues&, std::size_t line) {
  const Json& j = *NUVEX_TRY(r.require(v, line));
  if (j.is_number_float()) return Value::owned(std::fabs(j.get<double>()));
  if (is_integral(j)) {
    std::int64_t n = as_int(j);
    if (n == std::numeric_limits<std::int64_t>::min()) return Value::owned(-static_cast<double>(n));
    return Value::owned(n < 0 ? -n : n);
  }
  return r.error(ErrorKind::InvalidOperation, fmt::format("bad operand type for abs(): '{}'", type_name(j)), line);
}

Result<Value> f_round(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  const Json& j = *NUVEX_TRY(r.require(v, line));
  std::int64_t precision = NUVEX_TRY(arg_int(r, a, 0, "precision", 0, line));
  std::string method = NUVEX_TRY(arg_str(r, a, 1, "method", line)).value_or("common");
  if (!is_numeric(j))
    return r.error(ErrorKind::InvalidOperation, fmt::format("type {} doesn't define __round__ method", type_name(j)),
                   line);
  if (method != "common" && method != "ceil" && method != "floor")
    return r.error(ErrorKind::InvalidOperation, "method must be common, ceil or floor", line);
  double scale = std::pow(10.0, static_cast<double>(precision));
  double x = as_double(j) * scale;
  if (method == "common") {
    if (is_integral(j) && precision >= 0) return Value::owned(as_int(j));
    // Python rounds half to even.
    double rounded = std::nearbyint(x);
    return Value::owned(rounded / scale);
  }
  return Value::owned((method == "ceil" ? std::ceil(x) : std::floor(x)) / scale);
}

// Lines split as Python's splitlines does for "\n", "\r\n" and "\r".
std::vector<std::string_view> split_lines(std::string_view s) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\n' || s[i] == '\r') {
      lines.push_back(s.substr(start, i - start));
      if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') ++i;
      start = i + 1;
    }
  }
  if (start < s.size()) lines.push_back(s.substr(start));
  return lines;
}

Result<Value> f_indent(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  std::string s = NUVEX_TRY(input_str(r, v, line));
  std::string indentation;
  const Value* width = a.get(0, "width");
  if (width && width->is_json() && width->json().is_string()) indentation = width->json().get<std::string>();
  else {
    std::int64_t n = NUVEX_TRY(arg_int(r, a, 0, "width", 4, line));
    if (n > kMaxWidth) return r.error(ErrorKind::InvalidOperation, "indent width too large", line);
    indentation.assign(static_cast<std::size_t>(std::max<std::int64_t>(0, n)), ' ');
  }
  bool first = NUVEX_TRY(arg_bool(r, a, 1, "first", false, line));
  bool blank = NUVEX_TRY(arg_bool(r, a, 2, "blank", false, line));
  s += '\n';
  auto lines = split_lines(s);
  if (!indentation.empty() && (lines.size() > kMaxTextBytes / indentation.size() ||
                               s.size() + lines.size() * indentation.size() > kMaxTextBytes))
    return r.size_error("indented text", line);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) {
      out += '\n';
      if (blank || !lines[i].empty()) out += indentation;
    }
    out += lines[i];
  }
  if (first) out = indentation + out;
  return Value::owned(std::move(out));
}

Result<Value> f_wordcount(Renderer& r, const Value& v, const CallValues&, std::size_t line) {
  std::string s = NUVEX_TRY(input_str(r, v, line));
  std::int64_t n = 0;
  bool in_word = false;
  for (unsigned char c : s) {
    bool word = std::isalnum(c) || c == '_' || c >= 0x80;
    if (word && !in_word) ++n;
    in_word = word;
  }
  return Value::owned(n);
}

Result<Value> f_batch(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  std::int64_t size = NUVEX_TRY(arg_int(r, a, 0, "linecount", 0, line));
  if (size <= 0) return r.error(ErrorKind::InvalidOperation, "batch size must be positive", line);
  const Value* fill = a.get(1, "fill_with");
  if (fill && !(fill->is_json() && fill->json().is_null()) && size > kMaxRangeItems)
    return r.error(ErrorKind::InvalidOperation, fmt::format("batch size too large: at most {} items", kMaxRangeItems),
                   line);
  Json out = Json::array(), cur = Json::array();
  for (const auto& item : NUVEX_TRY(items_of(r, v, line))) {
    cur.push_back(item.to_json());
    if (static_cast<std::int64_t>(cur.size()) == size) {
      out.push_back(std::move(cur));
      cur = Json::array();
    }
  }
  if (!cur.empty()) {
    if (fill && !(fill->is_json() && fill->json().is_null()))
      while (static_cast<std::int64_t>(cur.size()) < size) cur.push_back(fill->to_json());
    out.push_back(std::move(cur));
  }
  return Value::owned(std::move(out));
}

Result<Value> f_slice(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  std::int64_t slices = NUVEX_TRY(arg_int(r, a, 0, "slices", 0, line));
  if (slices <= 0) return r.error(ErrorKind::InvalidOperation, "slice count must be positive", line);
  if (slices > kMaxWidth) return r.error(ErrorKind::InvalidOperation, "slice count too large", line);
  const Value* fill = a.get(1, "fill_with");
  bool has_fill = fill && !(fill->is_json() && fill->json().is_null());
  auto items = NUVEX_TRY(items_of(r, v, line));
  auto length = static_cast<std::int64_t>(items.size());
  std::int64_t per = length / slices, extra = length % slices, offset = 0;
  Json out = Json::array();
  for (std::int64_t k = 0; k < slices; ++k) {
    std::int64_t start = offset + k * per;
    if (k < extra) ++offset;
    std::int64_t end = offset + (k + 1) * per;
    Json part = Json::array();
    for (std::int64_t i = start; i < end; ++i) part.push_back(items[static_cast<std::size_t>(i)].to_json());
    if (has_fill && k >= extra) part.push_back(fill->to_json());
    out.push_back(std::move(part));
  }
  return Value::owned(std::move(out));
}

Result<Value> f_sum(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  auto attribute = NUVEX_TRY(arg_str(r, a, 0, "attribute", line));
  Json total = a.get(1, "start") ? a.get(1, "start")->to_json() : Json(0);
  for (const auto& item : NUVEX_TRY(items_of(r, v, line))) {
    Value key = NUVEX_TRY(key_of(r, item, attribute, line));
    const Json& x = *NUVEX_TRY(r.require(key, line));
    if (!is_numeric(x) || !is_numeric(total))
      return r.error(ErrorKind::InvalidOperation,
                     fmt::format("unsupported operand type(s) for +: '{}' and '{}'", type_name(total), type_name(x)),
                     line);
    if (is_integral(total) && is_integral(x)) {
      std::int64_t s = 0;
      if (!__builtin_add_overflow(as_int(total), as_int(x), &s)) {
        total = s;
        continue;
      }
    }
    total = as_double(total) + as_double(x);
  }
  return Value::owned(std::move(total));
}

Result<Value> min_max(Renderer& r, const Value& v, const CallValues& a, std::size_t line, bool want_max) {
  bool case_sensitive = NUVEX_TRY(arg_bool(r, a, 0, "case_sensitive", false, line));
  auto attribute = NUVEX_TRY(arg_str(r, a, 1, "attribute", line));
  auto items = NUVEX_TRY(items_of(r, v, line));
  if (items.empty()) return Value::undefined("No aggregated item, sequence was empty.");
  std::size_t best = 0;
  Value best_key = NUVEX_TRY(key_of(r, items[0], attribute, line));
  for (std::size_t i = 1; i < items.size(); ++i) {
    Value k = NUVEX_TRY(key_of(r, items[i], attribute, line));
    int c = NUVEX_TRY(r.compare(k, best_key, line, case_sensitive));
    if (want_max ? c > 0 : c < 0) {
      best = i;
      best_key = std::move(k);
    }
  }
  return items[best];
}
Result<Value> f_min(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  return min_max(r, v, a, line, false);
}
Result<Value> f_max(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  return min_max(r, v, a, line, true);
}

Result<Value> f_truncate(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  std::string s = NUVEX_TRY(input_str(r, v, line));
  std::int64_t length = NUVEX_TRY(arg_int(r, a, 0, "length", 255, line));
  bool killwords = NUVEX_TRY(arg_bool(r, a, 1, "killwords", false, line));
  std::string end = NUVEX_TRY(arg_str(r, a, 2, "end", line)).value_or("...");
  std::int64_t leeway = NUVEX_TRY(arg_int(r, a, 3, "leeway", 5, line));
  auto chars = code_points(s);
  auto end_len = static_cast<std::int64_t>(base::count_code_points(end));
  if (length < end_len)
    return r.error(ErrorKind::InvalidOperation, fmt::format("expected length >= {}, got {}", end_len, length), line);
  if (leeway < 0)
    return r.error(ErrorKind::InvalidOperation, fmt::format("expected leeway >= 0, got {}", leeway), line);
  if (static_cast<std::int64_t>(chars.size()) <= length + leeway) return Value::owned(std::move(s));
  std::string head;
  for (std::int64_t i = 0; i < length - end_len; ++i) head += chars[static_cast<std::size_t>(i)];
  if (!killwords) {
    std::size_t space = head.rfind(' ');
    if (space != std::string::npos) head.resize(space);
  }
  return Value::owned(head + end);
}

Result<Value> f_center(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  std::string s = NUVEX_TRY(input_str(r, v, line));
  std::int64_t width = NUVEX_TRY(arg_int(r, a, 0, "width", 80, line));
  if (width > kMaxWidth) return r.error(ErrorKind::InvalidOperation, "center width too large", line);
  auto n = static_cast<std::int64_t>(base::count_code_points(s));
  if (width <= n) return Value::owned(std::move(s));
  std::int64_t pad = width - n;
  std::int64_t left = pad / 2 + (pad & width & 1);
  return Value::owned(std::string(static_cast<std::size_t>(left), ' ') + s +
                      std::string(static_cast<std::size_t>(pad - left), ' '));
}

Result<Value> f_format(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  std::string s = NUVEX_TRY(input_str(r, v, line));
  std::vector<Json> args;
  Json mapping = Json::object();
  for (const auto& p : a.positional) args.push_back(p.to_json());
  for (const auto& [k, x] : a.keywords) mapping[std::string(k)] = x.to_json();
  if (!args.empty() && !mapping.empty())
    return r.error(ErrorKind::InvalidOperation, "can't handle positional and keyword arguments at the same time", line);
  auto out = printf_format(s, args, mapping.empty() ? nullptr : &mapping);
  if (!out) return r.error(ErrorKind::InvalidOperation, out.error(), line);
  return Value::owned(std::move(*out));
}

Result<Value> f_safe(Renderer&, const Value& v, const CallValues&, std::size_t) { return v; }

Result<Value> f_escape(Renderer& r, const Value& v, const CallValues&, std::size_t line) {
  return Value::owned(html_escape(NUVEX_TRY(input_str(r, v, line))));
}

Result<Value> f_striptags(Renderer& r, const Value& v, const CallValues&, std::size_t line) {
  std::string s = NUVEX_TRY(input_str(r, v, line));
  std::string text;
  // A '<' opens a tag only when some '>' follows it.
  const std::size_t last_close = s.rfind('>');
  for (std::size_t i = 0; i < s.size();) {
    if (s.compare(i, 4, "<!--") == 0) {
      std::size_t e = s.find("-->", i + 4);
      if (e == std::string::npos) break;
      i = e + 3;
    } else if (s[i] == '<' && last_close != std::string::npos && i < last_close) {
      i = s.find('>', i) + 1;
    } else {
      text += s[i++];
    }
  }
  static constexpr std::pair<std::string_view, std::string_view> kEntities[] = {
      {"&amp;", "&"},  {"&lt;", "<"},  {"&gt;", ">"},       {"&quot;", "\""},
      {"&#34;", "\""}, {"&#39;", "'"}, {"&nbsp;", "\u00a0"}};
  std::string unescaped;
  for (std::size_t i = 0; i < text.size();) {
    bool hit = false;
    if (text[i] == '&')
      for (auto [entity, ch] : kEntities)
        if (text.compare(i, entity.size(), entity) == 0) {
          unescaped += ch;
          i += entity.size();
          hit = true;
          break;
        }
    if (!hit) unescaped += text[i++];
  }
  return Value::owned(base::collapse_white_space(unescaped));
}

Result<Value> f_wordwrap(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  std::string s = NUVEX_TRY(input_str(r, v, line));
  auto width = static_cast<std::size_t>(std::max<std::int64_t>(1, NUVEX_TRY(arg_int(r, a, 0, "width", 79, line))));
  bool break_long = NUVEX_TRY(arg_bool(r, a, 1, "break_long_words", true, line));
  std::string wrap = NUVEX_TRY(arg_str(r, a, 2, "wrapstring", line)).value_or("\n");
  std::string out;
  bool first_para = true;
  for (auto para : split_lines(s)) {
    if (!first_para) out += wrap;
    first_para = false;
    std::string cur;
    std::size_t cur_len = 0;
    bool first_line = true;
    auto flush = [&]() -> Result<void> {
      if (!first_line) out += wrap;
      first_line = false;
      out += cur;
      cur.clear();
      cur_len = 0;
      return r.check_size(out.size(), "wrapped text", line);
    };
    for (auto word : split(para, "")) {
      auto chars = code_points(word);
      // Long words are cut from the front; `from` is where the rest begins.
      std::size_t from = 0;
      while (break_long && chars.size() - from > width) {
        if (cur_len > 0) NUVEX_TRY(flush());
        for (std::size_t i = 0; i < width; ++i) cur += chars[from + i];
        cur_len = width;
        NUVEX_TRY(flush());
        from += width;
      }
      const std::size_t rest = chars.size() - from;
      if (rest == 0) continue;
      if (cur_len > 0 && cur_len + 1 + rest > width) NUVEX_TRY(flush());
      if (cur_len > 0) {
        cur += ' ';
        ++cur_len;
      }
      for (std::size_t i = from; i < chars.size(); ++i) cur += chars[i];
      cur_len += rest;
    }
    if (cur_len > 0) NUVEX_TRY(flush());
  }
  NUVEX_TRY(r.check_size(out.size(), "wrapped text", line));
  return Value::owned(std::move(out));
}

std::string url_quote(std::string_view s, bool for_query) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '_' || c == '.' || c == '-' || c == '~' || (!for_query && c == '/'))
      out += static_cast<char>(c);
    else if (for_query && c == ' ') out += '+';
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

Result<Value> f_urlencode(Renderer& r, const Value& v, const CallValues&, std::size_t line) {
  const Json& j = *NUVEX_TRY(r.require(v, line));
  if (j.is_object() || j.is_array()) {
    std::string out;
    auto add = [&](const Json& k, const Json& x) {
      if (!out.empty()) out += '&';
      out += url_quote(str(k), true) + "=" + url_quote(str(x), true);
    };
    if (j.is_object()) {
      for (const auto& [k, x] : j.items()) add(k, x);
    } else {
      for (const auto& pair : j) {
        if (!pair.is_array() || pair.size() != 2)
          return r.error(ErrorKind::InvalidOperation, "urlencode expects pairs", line);
        add(pair[0], pair[1]);
      }
    }
    return Value::owned(std::move(out));
  }
  return Value::owned(url_quote(str(j), false));
}

Result<Value> f_attr(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  auto name = NUVEX_TRY(arg_str(r, a, 0, "name", line));
  if (!name) return r.error(ErrorKind::InvalidOperation, "attr requires a name", line);
  return r.get_attr(v, *name, line);
}

Result<Value> f_pprint(Renderer& r, const Value& v, const CallValues&, std::size_t line) {
  std::string out;
  append_repr(out, *NUVEX_TRY(r.require(v, line)));
  return Value::owned(std::move(out));
}

}  // namespace

BuiltinFilter find_builtin_filter(std::string_view name) {
  static const std::unordered_map<std::string_view, BuiltinFilter> kFilters = {
      {"default", f_default},
      {"d", f_default},
      {"length", f_length},
      {"count", f_length},
      {"upper", f_upper},
      {"lower", f_lower},
      {"title", f_title},
      {"capitalize", f_capitalize},
      {"trim", f_trim},
      {"replace", f_replace},
      {"join", f_join},
      {"first", f_first},
      {"last", f_last},
      {"list", f_list},
      {"sort", f_sort},
      {"unique", f_unique},
      {"reverse", f_reverse},
      {"map", f_map},
      {"select", f_select},
      {"reject", f_reject},
      {"selectattr", f_selectattr},
      {"rejectattr", f_rejectattr},
      {"items", f_items},
      {"dictsort", f_dictsort},
      {"tojson", f_tojson},
      {"string", f_string},
      {"int", f_int},
      {"float", f_float},
      {"abs", f_abs},
      {"round", f_round},
      {"indent", f_indent},
      {"wordcount", f_wordcount},
      {"batch", f_batch},
      {"slice", f_slice},
      {"sum", f_sum},
      {"min", f_min},
      {"max", f_max},
      {"truncate", f_truncate},
      {"center", f_center},
      {"format", f_format},
      {"safe", f_safe},
      {"escape", f_escape},
      {"e", f_escape},
      {"forceescape", f_escape},
      {"striptags", f_striptags},
      {"wordwrap", f_wordwrap},
      {"urlencode", f_urlencode},
      {"attr", f_attr},
      {"pprint", f_pprint},
  };
  auto it = kFilters.find(name);
  return it == kFilters.end() ? nullptr : it->second;
}

}  // namespace nuvex::jinja
