#include "provider_types/retry.hpp"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "base/log.hpp"
#include "provider_types/diagnostics.hpp"
#include "provider_types/retry_wait.hpp"

namespace nuvex::provider_types::detail {

namespace {

namespace native = diagnostics::native;
using std::chrono::milliseconds;

// Policies may ask for absurd waits (an uncapped interval, a server naming
// years); beyond this the wait is as good as forever, and longer ones would
// overflow the clock.
constexpr milliseconds kLongestBackoff = std::chrono::hours(24 * 365);

}  // namespace

std::optional<ProviderError> run_with_retries(const Provider& provider, const retry::RetryConfig& config,
                                              const CancellationToken& token,
                                              const std::function<std::optional<ProviderError>()>& attempt) {
  return native::scope(provider.get_name(), [&]() -> std::optional<ProviderError> {
    std::uint64_t retries = 0;
    bool refreshed = false;
    for (;;) {
      native::begin_attempt();
      std::optional<ProviderError> error = attempt();
      if (!error) return std::nullopt;

      if (error->kind() == ProviderError::Kind::Authentication && !refreshed) {
        refreshed = true;
        auto refresh = provider.refresh_credentials(token);
        if (refresh) {
          base::log::warn(fmt::format("Credentials refreshed after auth error, retrying: {}", error->debug()));
          continue;
        }
        base::log::warn(
            fmt::format("Credential refresh failed, returning original auth error: {}", refresh.error().debug()));
      }

      if (!retry::should_retry(*error, config) || retries >= config.max_retries) return error;
      ++retries;

      // A server's own delay is waited as it asks: cutting it short would
      // spend an attempt on a request the server has said it will refuse.
      const milliseconds computed = config.delay_after(*error, retries);
      std::optional<milliseconds> asked;
      if (error->kind() == ProviderError::Kind::RateLimitExceeded && error->retry_delay()) asked = computed;
      // In a diagnosed operation a delay the server named during the attempt
      // takes the place of the computed one.
      if (const auto noted = native::noted_retry_after()) asked = *noted;
      const auto delay = native::retry_delay(computed, error->telemetry_type());
      if (!delay) return error;

      base::log::warn(fmt::format("Request failed, retrying ({}/{}): {}", retries, config.max_retries, error->debug()));

      if (!native::metadata() && retry::skip_backoff()) {
        base::log::info("Skipping backoff due to NUVEX_PROVIDER_SKIP_BACKOFF");
        tell_retry_wait({milliseconds(0), retries, config.max_retries, asked, error->silent_for()});
        continue;
      }
      base::log::info(fmt::format("Backing off for {}ms before retry", delay->count()));
      const milliseconds wait = std::min(*delay, kLongestBackoff);
      tell_retry_wait({wait, retries, config.max_retries, asked, error->silent_for()});
      if (!base::sleep_for(wait, token)) return error;
    }
  });
}

}  // namespace nuvex::provider_types::detail
