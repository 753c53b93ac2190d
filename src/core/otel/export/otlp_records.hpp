#pragma once

// What the exporters send besides spans: log records and metric points, and
// the resource every request names.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/otel/span/span.hpp"

namespace nuvex::otel::otlp {

using span::Attribute;
using span::FinishedSpan;

struct LogRecord {
  std::int64_t time_unix_nano = 0;
  std::int64_t observed_time_unix_nano = 0;
  int severity_number = 9;  // OTLP's numbers: TRACE 1, DEBUG 5, INFO 9, WARN 13, ERROR 17
  std::string severity_text;
  std::string body;
  std::vector<Attribute> attributes;
  // The span current where the record was written.
  std::optional<span::SpanContext> span;
};

enum class MetricKind { MonotonicSum, Sum, Histogram };

struct NumberPoint {
  std::vector<Attribute> attributes;
  std::int64_t start_time_unix_nano = 0;
  std::int64_t time_unix_nano = 0;
  std::int64_t value = 0;
};

struct HistogramPoint {
  std::vector<Attribute> attributes;
  std::int64_t start_time_unix_nano = 0;
  std::int64_t time_unix_nano = 0;
  std::uint64_t count = 0;
  double sum = 0;
  double min = 0;
  double max = 0;
  std::vector<double> bounds;
  std::vector<std::uint64_t> bucket_counts;  // bounds.size() + 1
};

struct Metric {
  std::string name;
  MetricKind kind = MetricKind::MonotonicSum;
  bool delta = false;
  std::vector<NumberPoint> numbers;        // sums
  std::vector<HistogramPoint> histograms;  // histograms
};

}  // namespace nuvex::otel::otlp
