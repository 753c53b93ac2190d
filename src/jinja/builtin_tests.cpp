// The built-in tests (`x is name`).

#include <unordered_map>

#include "base/utf8.hpp"
#include "jinja/number.hpp"
#include "jinja/runtime.hpp"

namespace nuvex::jinja {

using base::Json;

namespace {

Result<const Value*> arg(Renderer& r, const CallValues& a, std::string_view test, std::size_t line) {
  const Value* v = a.get(0, "other");
  if (!v) return r.error(ErrorKind::InvalidOperation, fmt::format("test '{}' needs an argument", test), line);
  return v;
}

bool json_is(const Value& v, bool (*pred)(const Json&)) { return v.is_json() && pred(v.json()); }

Result<bool> t_defined(Renderer&, const Value& v, const CallValues&, std::size_t) { return !v.is_undefined(); }
Result<bool> t_undefined(Renderer&, const Value& v, const CallValues&, std::size_t) { return v.is_undefined(); }
Result<bool> t_none(Renderer&, const Value& v, const CallValues&, std::size_t) {
  return json_is(v, [](const Json& j) { return j.is_null(); });
}
Result<bool> t_boolean(Renderer&, const Value& v, const CallValues&, std::size_t) {
  return json_is(v, [](const Json& j) { return j.is_boolean(); });
}
Result<bool> t_true(Renderer&, const Value& v, const CallValues&, std::size_t) {
  return json_is(v, [](const Json& j) { return j.is_boolean() && j.get<bool>(); });
}
Result<bool> t_false(Renderer&, const Value& v, const CallValues&, std::size_t) {
  return json_is(v, [](const Json& j) { return j.is_boolean() && !j.get<bool>(); });
}
Result<bool> t_integer(Renderer&, const Value& v, const CallValues&, std::size_t) {
  return json_is(v, [](const Json& j) { return j.is_number_integer(); });
}
Result<bool> t_float(Renderer&, const Value& v, const CallValues&, std::size_t) {
  return json_is(v, [](const Json& j) { return j.is_number_float(); });
}
Result<bool> t_number(Renderer&, const Value& v, const CallValues&, std::size_t) {
  return json_is(v, [](const Json& j) { return is_numeric(j); });
}
Result<bool> t_string(Renderer&, const Value& v, const CallValues&, std::size_t) {
  return json_is(v, [](const Json& j) { return j.is_string(); });
}
Result<bool> t_mapping(Renderer&, const Value& v, const CallValues&, std::size_t) {
  return json_is(v, [](const Json& j) { return j.is_object(); });
}
Result<bool> t_iterable(Renderer&, const Value& v, const CallValues&, std::size_t) {
  return json_is(v, [](const Json& j) { return j.is_array() || j.is_object() || j.is_string(); });
}

Result<bool> parity(Renderer& r, const Value& v, std::size_t line, int want) {
  const Json& j = *NUVEX_TRY(r.require(v, line));
  if (!is_numeric(j))
    return r.error(ErrorKind::InvalidOperation, fmt::format("'{}' is not a number", type_name(j)), line);
  if (j.is_number_float()) return std::fmod(std::fabs(j.get<double>()), 2.0) == want;
  return (as_int(j) & 1) == want;
}
Result<bool> t_even(Renderer& r, const Value& v, const CallValues&, std::size_t line) { return parity(r, v, line, 0); }
Result<bool> t_odd(Renderer& r, const Value& v, const CallValues&, std::size_t line) { return parity(r, v, line, 1); }

Result<bool> t_divisibleby(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  const Json& x = *NUVEX_TRY(r.require(v, line));
  const Json& n = *NUVEX_TRY(r.require(*NUVEX_TRY(arg(r, a, "divisibleby", line)), line));
  if (!is_numeric(x) || !is_numeric(n)) return r.error(ErrorKind::InvalidOperation, "divisibleby needs numbers", line);
  if (as_double(n) == 0) return r.error(ErrorKind::InvalidOperation, "integer division or modulo by zero", line);
  if (is_integral(x) && is_integral(n)) return as_int(x) % as_int(n) == 0;
  return std::fmod(as_double(x), as_double(n)) == 0;
}

Result<bool> t_eq(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  return r.equals(v, *NUVEX_TRY(arg(r, a, "eq", line)), line);
}
Result<bool> t_ne(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  return !NUVEX_TRY(r.equals(v, *NUVEX_TRY(arg(r, a, "ne", line)), line));
}
Result<bool> t_lt(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  return NUVEX_TRY(r.compare(v, *NUVEX_TRY(arg(r, a, "lt", line)), line)) < 0;
}
Result<bool> t_le(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  return NUVEX_TRY(r.compare(v, *NUVEX_TRY(arg(r, a, "le", line)), line)) <= 0;
}
Result<bool> t_gt(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  return NUVEX_TRY(r.compare(v, *NUVEX_TRY(arg(r, a, "gt", line)), line)) > 0;
}
Result<bool> t_ge(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  return NUVEX_TRY(r.compare(v, *NUVEX_TRY(arg(r, a, "ge", line)), line)) >= 0;
}

Result<bool> t_in(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  const Value& seq = *NUVEX_TRY(arg(r, a, "in", line));
  if (seq.is_json() && seq.json().is_string()) {
    if (!v.is_json() || !v.json().is_string()) return false;
    return seq.json().get_ref<const std::string&>().find(v.json().get_ref<const std::string&>()) != std::string::npos;
  }
  for (const auto& item : NUVEX_TRY(r.iterate(seq, line)))
    if (NUVEX_TRY(r.equals(item, v, line))) return true;
  return false;
}

Result<bool> t_lower(Renderer&, const Value& v, const CallValues&, std::size_t) {
  if (!v.is_json() || !v.json().is_string()) return false;
  const auto& s = v.json().get_ref<const std::string&>();
  return base::to_lower(s) == s && base::to_upper(s) != s;
}
Result<bool> t_upper(Renderer&, const Value& v, const CallValues&, std::size_t) {
  if (!v.is_json() || !v.json().is_string()) return false;
  const auto& s = v.json().get_ref<const std::string&>();
  return base::to_upper(s) == s && base::to_lower(s) != s;
}

// `is sameas`: Python's identity, which for these values is equal value of the same type.
Result<bool> t_sameas(Renderer& r, const Value& v, const CallValues& a, std::size_t line) {
  const Value& other = *NUVEX_TRY(arg(r, a, "sameas", line));
  if (v.is_undefined() || other.is_undefined()) return v.is_undefined() && other.is_undefined();
  if (!v.is_json() || !other.is_json()) return false;
  const Json& x = v.json();
  const Json& y = other.json();
  if (x.is_null() || x.is_boolean() || y.is_null() || y.is_boolean()) return x.type() == y.type() && x == y;
  return &x == &y;
}

Result<bool> t_filter(Renderer& r, const Value& v, const CallValues&, std::size_t) {
  if (!v.is_json() || !v.json().is_string()) return false;
  const auto& name = v.json().get_ref<const std::string&>();
  return r.env().filters.contains(name) || find_builtin_filter(name) != nullptr;
}
Result<bool> t_test(Renderer& r, const Value& v, const CallValues&, std::size_t) {
  if (!v.is_json() || !v.json().is_string()) return false;
  const auto& name = v.json().get_ref<const std::string&>();
  return r.env().tests.contains(name) || find_builtin_test(name) != nullptr;
}
Result<bool> t_escaped(Renderer&, const Value&, const CallValues&, std::size_t) { return false; }

}  // namespace

BuiltinTest find_builtin_test(std::string_view name) {
  static const std::unordered_map<std::string_view, BuiltinTest> kTests = {
      {"defined", t_defined},
      {"undefined", t_undefined},
      {"none", t_none},
      {"boolean", t_boolean},
      {"true", t_true},
      {"false", t_false},
      {"integer", t_integer},
      {"float", t_float},
      {"number", t_number},
      {"string", t_string},
      {"mapping", t_mapping},
      {"iterable", t_iterable},
      {"sequence", t_iterable},
      {"even", t_even},
      {"odd", t_odd},
      {"divisibleby", t_divisibleby},
      {"eq", t_eq},
      {"equalto", t_eq},
      {"==", t_eq},
      {"ne", t_ne},
      {"!=", t_ne},
      {"lt", t_lt},
      {"lessthan", t_lt},
      {"<", t_lt},
      {"le", t_le},
      {"<=", t_le},
      {"gt", t_gt},
      {"greaterthan", t_gt},
      {">", t_gt},
      {"ge", t_ge},
      {">=", t_ge},
      {"in", t_in},
      {"lower", t_lower},
      {"upper", t_upper},
      {"sameas", t_sameas},
      {"filter", t_filter},
      {"test", t_test},
      {"escaped", t_escaped},
  };
  auto it = kTests.find(name);
  return it == kTests.end() ? nullptr : it->second;
}

}  // namespace nuvex::jinja
