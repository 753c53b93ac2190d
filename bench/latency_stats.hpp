#pragma once

// Timing figures of the client benchmarks: microseconds since a start,
// mean, percentiles, one decimal.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <numeric>
#include <vector>

namespace bench_stats {

using Clock = std::chrono::steady_clock;

inline double micros(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}
inline double mean(const std::vector<double>& xs) { return std::accumulate(xs.begin(), xs.end(), 0.0) / xs.size(); }
inline double percentile(std::vector<double> xs, double p) {
  std::ranges::sort(xs);
  return xs[std::min(xs.size() - 1, static_cast<std::size_t>(p / 100 * xs.size()))];
}
inline double round1(double x) { return std::round(x * 10) / 10; }

}  // namespace bench_stats
