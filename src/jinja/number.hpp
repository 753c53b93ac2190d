#pragma once

#include <cstdint>

#include "base/json.hpp"

namespace nuvex::jinja {

// Numbers as Python sees them: booleans count as the integers 0 and 1.
inline bool is_numeric(const base::Json& v) { return v.is_number() || v.is_boolean(); }
inline bool is_integral(const base::Json& v) { return v.is_number_integer() || v.is_boolean(); }
inline double as_double(const base::Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1.0 : 0.0;
  return v.get<double>();
}
inline std::int64_t as_int(const base::Json& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_float()) return static_cast<std::int64_t>(v.get<double>());
  return v.get<std::int64_t>();
}

}  // namespace nuvex::jinja
