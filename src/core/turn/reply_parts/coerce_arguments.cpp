#include "core/turn/reply_parts/coerce_arguments.hpp"

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "base/ascii.hpp"

namespace nuvex::turn::reply_parts {
namespace {

using base::Json;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Decimal floating-point text: optional sign, digits with an optional point
// (at least one digit), optional exponent with at least one digit; or inf,
// infinity or nan in any case. No white space anywhere.
std::optional<double> parse_decimal(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (base::equal_ignoring_ascii_case(body, "inf") || base::equal_ignoring_ascii_case(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (base::equal_ignoring_ascii_case(body, "nan")) return std::numeric_limits<double>::quiet_NaN();

  std::size_t i = 0, digits = 0;
  // Decimal exponent of the first significant digit, to tell overflow from underflow.
  std::int64_t lead_exponent = 0;
  bool seen_significant = false, seen_point = false;
  for (; i < body.size() && (is_digit(body[i]) || (body[i] == '.' && !seen_point)); ++i) {
    if (body[i] == '.') {
      seen_point = true;
      continue;
    }
    ++digits;
    if (body[i] != '0') seen_significant = true;
    if (!seen_point && seen_significant) ++lead_exponent;
    if (seen_point && !seen_significant) --lead_exponent;
  }
  if (digits == 0) return std::nullopt;
  std::int64_t exponent = 0;
  if (i < body.size()) {
    if (body[i] != 'e' && body[i] != 'E') return std::nullopt;
    ++i;
    bool exponent_negative = false;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) exponent_negative = body[i++] == '-';
    if (i == body.size()) return std::nullopt;
    for (; i < body.size(); ++i) {
      if (!is_digit(body[i])) return std::nullopt;
      exponent = std::min<std::int64_t>(exponent * 10 + (body[i] - '0'), 1'000'000'000);
    }
    if (exponent_negative) exponent = -exponent;
  }

  double value = 0;
  const auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value);
  if (ec == std::errc::result_out_of_range) {
    // Too large becomes infinity, too small rounds to zero.
    value = lead_exponent + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  } else if (ec != std::errc() || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

// Integral values up to 2^63 in magnitude become integers (saturating at the
// largest signed 64-bit value), other finite values floats, the rest null.
Json number_value(double v) {
  constexpr double two_63 = 9223372036854775808.0;
  if (!std::isfinite(v)) return nullptr;
  if (std::trunc(v) == v && std::fabs(v) <= two_63)
    return v == two_63 ? std::numeric_limits<std::int64_t>::max() : static_cast<std::int64_t>(v);
  return v;
}

std::optional<Json> convert(const std::string& text, std::string_view type) {
  if (type == "number" || type == "integer") {
    if (auto v = parse_decimal(text)) return number_value(*v);
  } else if (type == "boolean") {
    const std::string lower = base::ascii_lower(text);
    if (lower == "true") return true;
    if (lower == "false") return false;
  }
  return std::nullopt;
}

Json coerce_value(Json value, const Json* parameter) {
  if (!value.is_string() || !parameter || !parameter->is_object()) return value;
  const auto type = parameter->find("type");
  if (type == parameter->end()) return value;
  const auto& text = value.get_ref<const std::string&>();
  if (type->is_string()) {
    if (auto converted = convert(text, type->get_ref<const std::string&>())) return std::move(*converted);
  } else if (type->is_array()) {
    // The first listed type the text converts to wins; "string" in the list
    // does not keep "5" a string, as a string parameter never needed coercion.
    for (const auto& t : *type) {
      if (!t.is_string()) continue;
      if (auto converted = convert(text, t.get_ref<const std::string&>())) return std::move(*converted);
    }
  }
  return value;
}

}  // namespace

std::optional<Json> coerce_tool_arguments(std::optional<Json> arguments, const Json& input_schema) {
  if (!arguments) return std::nullopt;
  const auto properties = input_schema.find("properties");
  if (properties == input_schema.end() || !properties->is_object()) return std::nullopt;
  Json coerced = Json::object();
  for (auto& [name, value] : arguments->items()) {
    const auto parameter = properties->find(name);
    coerced[name] = coerce_value(std::move(value), parameter == properties->end() ? nullptr : &*parameter);
  }
  return coerced;
}

}  // namespace nuvex::turn::reply_parts
