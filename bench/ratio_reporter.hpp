#pragma once

// The console report of a benchmark run followed by each case's time as a
// ratio to its bare counterpart, beside the aim. With
// --benchmark_repetitions the medians count, else the one run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace nuvex::bench {

struct Ratio {
  const char* what;
  std::string measured;  // benchmark function names
  std::string bare;
  double aim;
};

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(std::vector<Ratio> ratios) : ratios_(std::move(ratios)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      const std::string& name = r.run_name.function_name;
      if (r.run_type == Run::RT_Iteration && !medians_.contains(name)) times_[name] = r.GetAdjustedRealTime();
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times_[name] = r.GetAdjustedRealTime();
        medians_.insert(name);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    int width = 0;
    for (const auto& r : ratios_) width = std::max(width, static_cast<int>(std::string_view(r.what).size()));
    for (const auto& r : ratios_) {
      if (!times_.contains(r.measured) || !times_.contains(r.bare)) continue;
      const double ratio = times_[r.measured] / times_[r.bare];
      std::printf("%-*s %6.2fx (aim <= %.1fx) %s\n", width + 2, r.what, ratio, r.aim, ratio <= r.aim ? "ok" : "OVER");
    }
  }

 private:
  std::vector<Ratio> ratios_;
  std::map<std::string, double> times_;
  std::set<std::string> medians_;
};

}  // namespace nuvex::bench
