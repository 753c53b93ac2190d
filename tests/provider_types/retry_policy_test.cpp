#include "provider_types/retry_policy.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <set>

namespace nuvex::provider_types::retry {
namespace {

using std::chrono::milliseconds;

TEST(RetryConfig, DefaultPolicy) {
  const RetryConfig c;
  EXPECT_EQ(c.max_retries, 3u);
  EXPECT_EQ(c.initial_retry_interval_ms, 1000u);
  EXPECT_EQ(c.backoff_multiplier, 2.0);
  EXPECT_EQ(c.max_retry_interval_ms, 30000u);
  EXPECT_FALSE(c.request_failed_is_final);
}

TEST(RetryConfig, DelayGrowsThenCapsWithinJitterBounds) {
  const RetryConfig c;
  EXPECT_EQ(c.delay_for_attempt(0), milliseconds(0));
  struct Case {
    std::uint64_t attempt;
    std::int64_t nominal_ms;
  };
  for (const Case& k : {Case{1, 1000}, Case{2, 2000}, Case{3, 4000}, Case{5, 16000}, Case{6, 30000}, Case{10, 30000}}) {
    std::set<std::int64_t> seen;
    for (int i = 0; i < 200; ++i) {
      const auto d = c.delay_for_attempt(k.attempt).count();
      EXPECT_GE(d, k.nominal_ms * 8 / 10) << k.attempt;
      EXPECT_LE(d, k.nominal_ms * 12 / 10) << k.attempt;
      seen.insert(d);
    }
    EXPECT_GT(seen.size(), 1u) << "no jitter at attempt " << k.attempt;
  }
}

TEST(RetryConfig, OverflowingGrowthSaturatesAtTheCap) {
  RetryConfig c;
  c.backoff_multiplier = 1e300;
  const auto d = c.delay_for_attempt(50).count();
  EXPECT_GE(d, 24000);
  EXPECT_LE(d, 36000);

  c.max_retry_interval_ms = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(c.delay_for_attempt(50), milliseconds::max());

  c.backoff_multiplier = 0.0;
  EXPECT_EQ(c.delay_for_attempt(2), milliseconds(0));
}

TEST(RetryDecision, ByErrorKindAndPolicy) {
  RetryConfig lenient;
  RetryConfig strict;
  strict.request_failed_is_final = true;
  struct Case {
    ProviderError error;
    bool lenient;
    bool strict;
  };
  const std::vector<Case> cases = {
      {ProviderError::rate_limit_exceeded("slow"), true, true},
      {ProviderError::server_error("502"), true, true},
      {ProviderError::network_error("reset"), true, true},
      {ProviderError::request_failed("bad gateway body"), true, false},
      {ProviderError::request_failed("x: Reasoning is mandatory for this endpoint"), false, false},
      {ProviderError::request_failed("thinking blocks in the latest assistant message cannot be modified"), false,
       false},
      {ProviderError::request_failed("they must remain as they were in the original response"), false, false},
      {ProviderError::request_failed("reasoning is mandatory for this endpoint"), true, false},
      {ProviderError::request_failed("Invalid signature in thinking block"), false, false},
      {ProviderError::authentication("key"), false, false},
      {ProviderError::context_length_exceeded("long"), false, false},
      {ProviderError::credits_exhausted("empty"), false, false},
      {ProviderError::refusal("no"), false, false},
      {ProviderError::execution_error("e"), false, false},
      {ProviderError::not_configured(), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(should_retry(c.error, lenient), c.lenient) << c.error.debug();
    EXPECT_EQ(should_retry(c.error, strict), c.strict) << c.error.debug();
  }
}

}  // namespace
}  // namespace nuvex::provider_types::retry
