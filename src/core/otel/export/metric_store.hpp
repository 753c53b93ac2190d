#pragma once

// The instruments that metric events feed: a field named
// "monotonic_counter.<name>" adds to a counter that only grows, "counter."
// to one that may shrink, "histogram." records into a histogram; the
// record's other fields are the measurement's attributes. `collect` reads
// them out with the temporality asked for: cumulative keeps summing from the
// start; delta restarts counters and histograms after each read (a counter
// that may shrink stays cumulative, as OpenTelemetry's delta preference
// has it); low-memory is the same as delta here, since neither keeps more
// than one point per attribute set.

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "core/otel/export/otlp_env.hpp"
#include "core/otel/export/otlp_records.hpp"

namespace nuvex::otel::otlp {

// OpenTelemetry's default bucket bounds for explicit histograms.
inline const std::vector<double> kDefaultHistogramBounds = {0,   5,   10,   25,   50,   75,   100,  250,
                                                            500, 750, 1000, 2500, 5000, 7500, 10000};

class MetricStore {
 public:
  explicit MetricStore(Temporality temporality) : temporality_(temporality), start_(span::now_unix_nano()) {}

  // Records every metric field of the record; other records change nothing.
  // Returns whether it held one.
  bool record(const base::log::Record& record);

  // The instruments with a point, as of now.
  std::vector<Metric> collect();

 private:
  using AttributeKey = std::vector<std::pair<std::string, std::string>>;
  struct Sum {
    std::int64_t value = 0;
    std::int64_t start = 0;
  };
  struct Histogram {
    std::uint64_t count = 0;
    double sum = 0, min = 0, max = 0;
    std::vector<std::uint64_t> buckets = std::vector<std::uint64_t>(kDefaultHistogramBounds.size() + 1);
    std::int64_t start = 0;
  };
  struct Instrument {
    MetricKind kind;
    std::map<AttributeKey, Sum> sums;
    std::map<AttributeKey, Histogram> histograms;
  };

  bool restarts(MetricKind kind) const { return temporality_ != Temporality::Cumulative && kind != MetricKind::Sum; }

  Temporality temporality_;
  std::int64_t start_;
  std::mutex mu_;
  std::map<std::string, Instrument, std::less<>> instruments_;
};

}  // namespace nuvex::otel::otlp
