#pragma once

// How often and how patiently a provider call is retried, and which errors
// are worth another attempt.

#include <chrono>
#include <cstdint>

#include "provider_types/provider_error.hpp"

namespace nuvex::provider_types::retry {

struct RetryConfig {
  std::uint64_t max_retries = 3;  // retries after the first attempt
  std::uint64_t initial_retry_interval_ms = 1000;
  double backoff_multiplier = 2.0;
  std::uint64_t max_retry_interval_ms = 30000;  // cap before jitter
  bool request_failed_is_final = false;

  // Exponential back-off for retry `attempt` (1-based; 0 waits nothing),
  // capped, then jittered by ±20 % so that clients do not retry in lockstep.
  std::chrono::milliseconds delay_for_attempt(std::uint64_t attempt) const;
  // The wait before retry `attempt` after `error`: a rate limit's own delay
  // as the server named it (without jitter or cap: the server's bound on it
  // is the parser's), else the back-off.
  std::chrono::milliseconds delay_after(const ProviderError& error, std::uint64_t attempt) const;

  bool operator==(const RetryConfig&) const = default;
};

bool should_retry(const ProviderError& error, const RetryConfig& config);

// NUVEX_PROVIDER_SKIP_BACKOFF is exactly "true": an operator switch for test
// rigs and load tests, read at every back-off so it can be flipped while a
// request is retrying.
bool skip_backoff();

}  // namespace nuvex::provider_types::retry
