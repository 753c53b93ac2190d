#include "provider_types/retry_wait.hpp"

#include <fmt/format.h>

namespace nuvex::provider_types {

namespace detail {
const base::TaskLocal<RetryWaitListener>& retry_wait_listener_slot() {
  static const base::TaskLocal<RetryWaitListener> slot;
  return slot;
}
}  // namespace detail

void tell_retry_wait(const RetryWait& wait) {
  if (wait.delay <= kNoticeableRetryWait && !wait.silent_for) return;
  const RetryWaitListener* listener = detail::retry_wait_listener_slot().get();
  if (listener && *listener) (*listener)(wait);
}

std::string format_wait(std::chrono::milliseconds delay) {
  const auto total = std::chrono::ceil<std::chrono::seconds>(delay).count();
  const auto hours = total / 3600;
  const auto minutes = total % 3600 / 60;
  const auto seconds = total % 60;
  std::string out;
  auto part = [&](long long value, char unit) {
    if (value == 0) return;
    if (!out.empty()) out += ' ';
    out += fmt::format("{}{}", value, unit);
  };
  part(hours, 'h');
  part(minutes, 'm');
  part(seconds, 's');
  return out.empty() ? "0s" : out;
}

std::string retry_wait_notice(const RetryWait& wait) {
  if (wait.silent_for) {
    const std::string again = wait.delay > kNoticeableRetryWait
                                  ? fmt::format("waiting {} before trying again", format_wait(wait.delay))
                                  : std::string("trying again");
    return fmt::format("The provider sent nothing for {}; {} (attempt {} of {})…", format_wait(*wait.silent_for),
                       again, wait.attempt, wait.max_retries);
  }
  if (wait.asked && wait.delay < *wait.asked)
    return fmt::format("The provider asked to wait {}; trying again in {} (attempt {} of {})…",
                       format_wait(*wait.asked), format_wait(wait.delay), wait.attempt, wait.max_retries);
  // A few milliseconds of spread added to the provider's delay are no part
  // of what it asked.
  if (wait.asked)
    return fmt::format("The provider asked to wait {} before retrying (attempt {} of {})…", format_wait(*wait.asked),
                       wait.attempt, wait.max_retries);
  return fmt::format("Waiting {} before retrying (attempt {} of {})…", format_wait(wait.delay), wait.attempt,
                     wait.max_retries);
}

}  // namespace nuvex::provider_types
