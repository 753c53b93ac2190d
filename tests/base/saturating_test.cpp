#include "base/saturating.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace nuvex::base {
namespace {

TEST(SaturatingI32, TruncatesInRangeAndSaturatesBeyondIt) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  struct Case {
    double value;
    std::int32_t expected;
  };
  const Case cases[] = {
      {0.0, 0},
      {-0.0, 0},
      {2.9, 2},
      {-2.9, -2},
      {1e9, 1000000000},
      {2147483647.0, kMax},
      {2147483646.9, 2147483646},
      {1e10, kMax},
      {kInf, kMax},
      {-2147483648.0, kMin},
      {-1e10, kMin},
      {-kInf, kMin},
      {std::numeric_limits<double>::quiet_NaN(), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(saturating_i32(c.value), c.expected) << c.value;
}

}  // namespace
}  // namespace nuvex::base
