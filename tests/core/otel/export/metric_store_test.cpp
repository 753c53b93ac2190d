// Metric events into instruments, read out with each temporality.

#include <gtest/gtest.h>

#include "core/otel/export/metric_store.hpp"

namespace nuvex::otel::otlp {
namespace {

base::log::Record event(std::vector<std::pair<std::string, std::string>> fields, std::vector<std::size_t> numbers) {
  base::log::Record r{base::log::Level::Info, "event", std::move(fields)};
  r.number_fields = std::move(numbers);
  return r;
}

std::int64_t value_of(const std::vector<Metric>& metrics, std::string_view name, std::string_view type) {
  for (const auto& m : metrics) {
    if (m.name != name) continue;
    for (const auto& p : m.numbers)
      for (const auto& a : p.attributes)
        if (a.key == "session_type" && std::get<std::string>(a.value) == type) return p.value;
  }
  return -1;
}

TEST(MetricStore, CountsByAttributesAndRestartsOnlyUnderDeltaTemporalities) {
  struct Case {
    Temporality temporality;
    std::int64_t second_read;
  };
  for (const auto& c :
       {Case{Temporality::Cumulative, 3}, Case{Temporality::Delta, 1}, Case{Temporality::LowMemory, 1}}) {
    MetricStore store(c.temporality);
    EXPECT_TRUE(store.record(event({{"monotonic_counter.nuvex.session_starts", "1"}, {"session_type", "user"}}, {0})));
    EXPECT_TRUE(store.record(event({{"session_type", "user"}, {"monotonic_counter.nuvex.session_starts", "1"}}, {1})));
    EXPECT_TRUE(store.record(event({{"monotonic_counter.nuvex.session_starts", "5"}, {"session_type", "sched"}}, {0})));
    auto first = store.collect();
    EXPECT_EQ(value_of(first, "nuvex.session_starts", "user"), 2);
    EXPECT_EQ(value_of(first, "nuvex.session_starts", "sched"), 5);
    store.record(event({{"monotonic_counter.nuvex.session_starts", "1"}, {"session_type", "user"}}, {0}));
    auto second = store.collect();
    EXPECT_EQ(value_of(second, "nuvex.session_starts", "user"), c.second_read);
    // Under delta an attribute set with nothing new has no point.
    EXPECT_EQ(value_of(second, "nuvex.session_starts", "sched"), c.temporality == Temporality::Cumulative ? 5 : -1);
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second[0].delta, c.temporality != Temporality::Cumulative);
  }
}

TEST(MetricStore, IgnoresWhatIsNoMeasurement) {
  MetricStore store(Temporality::Cumulative);
  // A text value, a bare prefix, an unprefixed number, a negative step of a
  // counter that only grows.
  EXPECT_FALSE(store.record(event({{"monotonic_counter.x", "1"}}, {})));
  EXPECT_FALSE(store.record(event({{"monotonic_counter.", "1"}}, {0})));
  EXPECT_FALSE(store.record(event({{"tokens", "12"}}, {0})));
  store.record(event({{"monotonic_counter.x", "-4"}}, {0}));
  EXPECT_TRUE(store.collect().empty());
}

TEST(MetricStore, HistogramsCountIntoTheDefaultBuckets) {
  MetricStore store(Temporality::Cumulative);
  for (const char* v : {"0", "5", "6", "20000"}) store.record(event({{"histogram.latency", v}}, {0}));
  const auto metrics = store.collect();
  ASSERT_EQ(metrics.size(), 1u);
  ASSERT_EQ(metrics[0].histograms.size(), 1u);
  const auto& h = metrics[0].histograms[0];
  EXPECT_EQ(h.count, 4u);
  EXPECT_EQ(h.sum, 20011);
  EXPECT_EQ(h.min, 0);
  EXPECT_EQ(h.max, 20000);
  ASSERT_EQ(h.bucket_counts.size(), kDefaultHistogramBounds.size() + 1);
  // Bounds are inclusive upper limits: 0 in the first, 5 in (0, 5], 6 in
  // (5, 10], 20000 past the last.
  EXPECT_EQ(h.bucket_counts[0], 1u);
  EXPECT_EQ(h.bucket_counts[1], 1u);
  EXPECT_EQ(h.bucket_counts[2], 1u);
  EXPECT_EQ(h.bucket_counts.back(), 1u);
}

}  // namespace
}  // namespace nuvex::otel::otlp
