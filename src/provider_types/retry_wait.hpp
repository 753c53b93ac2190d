#pragma once

// A wait between two attempts at a model call, told to whoever watches the
// call when it is long enough to be taken for a hang: a provider may ask for
// an hour, and the retry loop sleeps it out without a word otherwise.
//
// Who listens: the turn's driver installs a listener on its own thread for
// the extent of the turn, and turns each wait into an event of the turn.
// Work handed to other threads carries no listener; its waits go untold.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "base/task_local.hpp"

namespace nuvex::provider_types {

struct RetryWait {
  std::chrono::milliseconds delay{0};
  // The retry the wait comes before, counted from 1, and how many the policy allows.
  std::uint64_t attempt = 0;
  std::uint64_t max_retries = 0;
  // The delay the provider asked for (a rate limit that named its wait),
  // when the wait is its and not the policy's back-off. `delay` is shorter
  // only where a person watches the wait and it is cut for them.
  std::optional<std::chrono::milliseconds> asked = std::nullopt;
  // The attempt before ended because the provider sent nothing for this
  // long. Such a retry is told however short its wait: the user has sat
  // through the silence already, and may sit through it again.
  std::optional<std::chrono::seconds> silent_for = std::nullopt;
  bool operator==(const RetryWait&) const = default;
};

// Waits up to this long pass under the spinner untold: the default policy's
// own back-off (1, 2 and 4 s, jittered by a fifth) stays below it, as do
// the short pauses rate limits usually ask for. Beyond it a person starts to
// wonder whether the program hangs.
inline constexpr std::chrono::milliseconds kNoticeableRetryWait{5000};

using RetryWaitListener = std::function<void(const RetryWait&)>;

namespace detail {
const base::TaskLocal<RetryWaitListener>& retry_wait_listener_slot();
}  // namespace detail

// Runs `body` on this thread with `listener` told of every noticeable wait;
// an outer listener comes back when it returns.
template <class F>
decltype(auto) with_retry_wait_listener(RetryWaitListener listener, F&& body) {
  base::TaskLocal<RetryWaitListener>::Scope scope(detail::retry_wait_listener_slot(), std::move(listener));
  return std::forward<F>(body)();
}

// Called by a retry loop just before it sleeps (or, skipping the back-off,
// just before it tries again): hands `wait` to the listener in scope when it
// is longer than kNoticeableRetryWait or follows a silence.
void tell_retry_wait(const RetryWait& wait);

// "The provider asked to wait 1h before retrying (attempt 1 of 3)…", or for
// a back-off of the policy's own "Waiting 8s before retrying (attempt 2 of 3)…".
// A provider's wait cut short says both: "The provider asked to wait 1h;
// trying again in 30s (attempt 1 of 3)…".
// After a silence, counted the same way: "The provider sent nothing for 3s;
// trying again (attempt 1 of 3)…", with "waiting 8s before trying again"
// when the wait is long too.
std::string retry_wait_notice(const RetryWait& wait);

// Whole seconds, rounded up, in the largest units that fit: "6s", "1m 30s",
// "1h", "2h 5m".
std::string format_wait(std::chrono::milliseconds delay);

}  // namespace nuvex::provider_types
