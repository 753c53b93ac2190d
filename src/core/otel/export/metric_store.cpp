#include "core/otel/export/metric_store.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

namespace nuvex::otel::otlp {

namespace {

struct Prefix {
  std::string_view text;
  MetricKind kind;
};
constexpr Prefix kPrefixes[] = {{"monotonic_counter.", MetricKind::MonotonicSum},
                                {"counter.", MetricKind::Sum},
                                {"histogram.", MetricKind::Histogram}};

std::optional<Prefix> metric_prefix(std::string_view key) {
  for (const auto& p : kPrefixes)
    if (key.starts_with(p.text) && key.size() > p.text.size()) return p;
  return std::nullopt;
}

std::optional<std::int64_t> number(const std::string& text) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::vector<Attribute> to_attributes(const std::vector<std::pair<std::string, std::string>>& key) {
  std::vector<Attribute> out;
  out.reserve(key.size());
  for (const auto& [k, v] : key) out.push_back({k, v});
  return out;
}

}  // namespace

bool MetricStore::record(const base::log::Record& record) {
  std::vector<std::size_t> metric_fields;
  auto numbers = record.number_fields.begin();
  for (std::size_t i = 0; i < record.fields.size(); ++i) {
    const bool is_number = numbers != record.number_fields.end() && *numbers == i;
    if (is_number) ++numbers;
    if (is_number && metric_prefix(record.fields[i].first)) metric_fields.push_back(i);
  }
  if (metric_fields.empty()) return false;
  AttributeKey attributes;
  for (std::size_t i = 0; i < record.fields.size(); ++i)
    if (!metric_prefix(record.fields[i].first)) attributes.push_back(record.fields[i]);
  std::sort(attributes.begin(), attributes.end());

  std::lock_guard lock(mu_);
  for (std::size_t i : metric_fields) {
    const auto& [key, text] = record.fields[i];
    const auto prefix = *metric_prefix(key);
    const auto value = number(text);
    if (!value) continue;
    // A counter that only grows takes no negative step.
    if (prefix.kind == MetricKind::MonotonicSum && *value < 0) continue;
    const std::string name(key.substr(prefix.text.size()));
    Instrument& instrument = instruments_.try_emplace(name, Instrument{prefix.kind, {}, {}}).first->second;
    // One name is one instrument: a later field of another kind is dropped.
    if (instrument.kind != prefix.kind) continue;
    if (prefix.kind == MetricKind::Histogram) {
      auto [h, added] = instrument.histograms.try_emplace(attributes);
      auto& histogram = h->second;
      if (added) histogram.start = start_;
      const double v = static_cast<double>(*value);
      histogram.min = histogram.count == 0 ? v : std::min(histogram.min, v);
      histogram.max = histogram.count == 0 ? v : std::max(histogram.max, v);
      ++histogram.count;
      histogram.sum += v;
      const auto bucket = std::lower_bound(kDefaultHistogramBounds.begin(), kDefaultHistogramBounds.end(), v) -
                          kDefaultHistogramBounds.begin();
      ++histogram.buckets[static_cast<std::size_t>(bucket)];
    } else {
      auto [s, added] = instrument.sums.try_emplace(attributes);
      if (added) s->second.start = start_;
      s->second.value += *value;
    }
  }
  return true;
}

std::vector<Metric> MetricStore::collect() {
  const std::int64_t now = span::now_unix_nano();
  std::lock_guard lock(mu_);
  std::vector<Metric> out;
  for (auto& [name, instrument] : instruments_) {
    Metric metric;
    metric.name = name;
    metric.kind = instrument.kind;
    const bool restart = restarts(instrument.kind);
    metric.delta = restart;
    if (instrument.kind == MetricKind::Histogram) {
      for (auto& [key, h] : instrument.histograms) {
        metric.histograms.push_back(
            {to_attributes(key), h.start, now, h.count, h.sum, h.min, h.max, kDefaultHistogramBounds, h.buckets});
      }
      if (restart) instrument.histograms.clear();
    } else {
      for (auto& [key, s] : instrument.sums) metric.numbers.push_back({to_attributes(key), s.start, now, s.value});
      if (restart) instrument.sums.clear();
    }
    if (metric.numbers.empty() && metric.histograms.empty()) continue;
    out.push_back(std::move(metric));
  }
  // A delta's next interval starts where this one ends.
  if (temporality_ != Temporality::Cumulative) start_ = now;
  return out;
}

}  // namespace nuvex::otel::otlp
