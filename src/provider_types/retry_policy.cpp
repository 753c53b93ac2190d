#include "provider_types/retry_policy.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string_view>

#include "provider_types/anthropic_errors.hpp"

namespace nuvex::provider_types::retry {

namespace {

// Float to unsigned, saturating at both ends; NaN gives 0.
std::uint64_t saturating_u64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(v);
}

double unit_random() {
  thread_local std::mt19937_64 rng(std::random_device{}());
  return static_cast<double>(rng() >> 11) * 0x1p-53;
}

// Rejections that come back identically however often the request is sent.
constexpr std::array<std::string_view, 3> kFinalRequestFailures = {
    "blocks in the latest assistant message cannot be modified",
    "must remain as they were in the original response",
    "Reasoning is mandatory for this endpoint",
};

}  // namespace

std::chrono::milliseconds RetryConfig::delay_after(const ProviderError& error, std::uint64_t attempt) const {
  using std::chrono::milliseconds;
  if (error.kind() != ProviderError::Kind::RateLimitExceeded || !error.retry_delay()) return delay_for_attempt(attempt);
  const auto asked = *error.retry_delay();
  if (asked <= std::chrono::nanoseconds::zero()) return milliseconds(0);
  return std::chrono::ceil<milliseconds>(asked);
}

std::chrono::milliseconds RetryConfig::delay_for_attempt(std::uint64_t attempt) const {
  if (attempt == 0) return std::chrono::milliseconds(0);
  const double grown =
      static_cast<double>(initial_retry_interval_ms) * std::pow(backoff_multiplier, static_cast<double>(attempt - 1));
  const std::uint64_t capped = std::min(saturating_u64(grown), max_retry_interval_ms);
  const std::uint64_t jittered = saturating_u64(static_cast<double>(capped) * (0.8 + 0.4 * unit_random()));
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::chrono::milliseconds::rep>::max());
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(std::min(jittered, kMax)));
}

bool should_retry(const ProviderError& error, const RetryConfig& config) {
  using Kind = ProviderError::Kind;
  switch (error.kind()) {
    case Kind::RateLimitExceeded:
    case Kind::ServerError:
    case Kind::NetworkError:
      return true;
    case Kind::RequestFailed:
      for (auto phrase : kFinalRequestFailures)
        if (error.text().contains(phrase)) return false;
      if (provider_types::is_thinking_signature_error(error.text())) return false;
      return !config.request_failed_is_final;
    default:
      return false;
  }
}

bool skip_backoff() {
  const char* v = std::getenv("NUVEX_PROVIDER_SKIP_BACKOFF");
  return v && std::string_view(v) == "true";
}

}  // namespace nuvex::provider_types::retry
