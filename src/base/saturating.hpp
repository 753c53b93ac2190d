#pragma once

// Converting a floating-point figure to a 32-bit count without undefined
// behaviour for values the count cannot hold.

#include <cmath>
#include <cstdint>
#include <limits>

namespace nuvex::base {

// Rounds toward zero like a cast, but a value beyond the range (infinities
// too) gives the nearest end of it, and NaN gives 0.
inline std::int32_t saturating_i32(double value) {
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

}  // namespace nuvex::base
