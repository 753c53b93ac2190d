#pragma once

#include <cmath>
#include <cstdint>
#include <limits>

#include "base/json.hpp"

namespace nuvex::jinja {

// Numbers as Python sees them: booleans count as the integers 0 and 1.
inline bool is_numeric(const base::Json& v) { return v.is_number() || v.is_boolean(); }
inline bool is_integral(const base::Json& v) { return v.is_number_integer() || v.is_boolean(); }
inline double as_double(const base::Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  return v.get<double>();
}
// A float truncated toward zero; beyond the integer range it saturates (NaN gives 0).
inline std::int64_t float_to_int(double d) {
  if (std::isnan(d)) return 0;
  if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
  if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(d);
}
inline std::int64_t as_int(const base::Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_float()) return float_to_int(v.get<double>());
  return v.get<std::int64_t>();
}

}  // namespace nuvex::jinja
