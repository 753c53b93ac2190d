#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/deadline.hpp"
#include "base/expected.hpp"

namespace nuvex::base {

namespace detail {
struct CancelState;
}

// Keeps an `on_cancel` callback registered; destroying it unregisters the
// callback. If the callback is running on another thread at that moment, the
// destructor waits for it to finish, so whatever the callback touches may be
// freed right after. Destroying it from inside its own callback is allowed.
class [[nodiscard]] CancelRegistration {
 public:
  CancelRegistration() = default;
  CancelRegistration(CancelRegistration&& other) noexcept;
  CancelRegistration& operator=(CancelRegistration&& other) noexcept;
  ~CancelRegistration();

 private:
  friend class CancellationToken;
  CancelRegistration(std::shared_ptr<detail::CancelState> state, std::uint64_t id)
      : state_(std::move(state)), id_(id) {}
  void reset();

  std::shared_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

// A handle to a shared cancelled flag. Copies observe and cancel the same
// state; a default-constructed token is a fresh, live one. Cancellation is
// one-way and sticky. Moving a token copies it, so a moved-from token stays
// usable.
class CancellationToken {
 public:
  CancellationToken();
  CancellationToken(const CancellationToken&) = default;
  CancellationToken& operator=(const CancellationToken&) = default;
  ~CancellationToken() = default;

  // Marks the token cancelled, wakes its waiters and runs the registered
  // callbacks on this thread, each exactly once. Later calls do nothing.
  void cancel() const;
  bool is_cancelled() const;

  // A token cancelled whenever this one is; cancelling it leaves this one alone.
  CancellationToken child_token() const;
  // A child token that is also cancelled at `deadline`: at once when it has
  // already passed, otherwise by one process-wide timer thread (so the
  // deadline's callbacks run there). No deadline gives a plain child. When the
  // child is cancelled and this token is not, the deadline did it. The timer
  // forgets the deadline once the last copy of the child is gone.
  CancellationToken child_with_deadline(Deadline deadline) const;

  // Runs `callback` once when the token is cancelled (at once, on this thread,
  // if it already is). The callback must not block for long: it runs on the
  // cancelling thread, which runs callbacks one after another.
  CancelRegistration on_cancel(std::move_only_function<void()> callback) const;

  // Blocks until cancelled. The timed forms return whether the token was
  // cancelled (false: the time ran out first).
  void wait() const;
  bool wait_for(Clock::duration d) const;
  bool wait_until(Clock::time_point t) const;

 private:
  std::shared_ptr<detail::CancelState> state_;
};

// The typed "cancelled" cause. Operations that fail because their token was
// cancelled carry it, so callers can tell a cancel from a fault with
// `error.find<Cancelled>()` whatever context was added on the way.
struct Cancelled {};

inline Error cancelled_error(std::string message) { return Error::of(Cancelled{}, std::move(message)); }

// Sleeps for `d` unless `token` is cancelled first. Returns true when the full
// time elapsed, false when woken by cancellation.
bool sleep_for(Clock::duration d, const CancellationToken& token);
bool sleep_until(Clock::time_point t, const CancellationToken& token);

// Cancels the token when destroyed: ties background work to a scope.
class [[nodiscard]] CancelOnDrop {
 public:
  explicit CancelOnDrop(CancellationToken token) : token_(std::move(token)) {}
  CancelOnDrop(CancelOnDrop&& other) noexcept : token_(other.token_), armed_(std::exchange(other.armed_, false)) {}
  CancelOnDrop& operator=(CancelOnDrop&&) = delete;
  ~CancelOnDrop() {
    if (armed_) token_.cancel();
  }

 private:
  CancellationToken token_;
  bool armed_ = true;
};

// The wait every blocking primitive here is built on: blocks on `cv` (with `lk`
// held on entry and on return) until `ready()` holds, the token is cancelled or
// the deadline passes. A cancelled token wins over a ready condition so that a
// cancelled caller stops consistently; a ready condition wins over an elapsed
// deadline, as a wait that need not block never times out. On success `ready()`
// held continuously since it was last checked under the lock.
//
// With `spin`, the wait first stays awake that long, dropping the lock and
// yielding between checks: when the other side is already on its way, that
// costs less than going to sleep and being woken.
template <class Ready>
Expected<void, WaitError> cancellable_wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv,
                                           const CancellationToken& token, Deadline deadline, Ready ready,
                                           Clock::duration spin = {}) {
  std::mutex* m = lk.mutex();
  if (spin > Clock::duration::zero()) {
    const auto spin_until = Clock::now() + spin;
    while (!token.is_cancelled() && !ready()) {
      const auto now = Clock::now();
      if (now >= spin_until || (deadline && now >= *deadline)) break;
      lk.unlock();
      std::this_thread::yield();
      lk.lock();
    }
  }
  for (;;) {
    if (token.is_cancelled()) {
      // The notification that made us ready may have been meant for a waiter
      // that can still use it.
      if (ready()) cv.notify_one();
      return std::unexpected(WaitError::Cancelled);
    }
    if (ready()) return {};
    if (deadline && Clock::now() >= *deadline) return std::unexpected(WaitError::TimedOut);

    // The callback takes the lock before notifying so that a cancel landing
    // between our check and the wait cannot be lost. Registration happens
    // unlocked because an already-cancelled token runs the callback inline;
    // unregistering happens unlocked because it waits for a running callback,
    // which may be waiting for this lock.
    lk.unlock();
    CancelRegistration reg = token.on_cancel([m, &cv] {
      std::lock_guard g(*m);
      cv.notify_all();
    });
    lk.lock();
    while (!token.is_cancelled() && !ready()) {
      if (!deadline) {
        cv.wait(lk);
      } else if (cv.wait_until(lk, *deadline) == std::cv_status::timeout) {
        break;
      }
    }
    lk.unlock();
    reg = CancelRegistration();
    lk.lock();
    // Another waiter may have taken what made us ready while the lock was
    // dropped; the checks at the top decide the outcome under the lock.
  }
}

}  // namespace nuvex::base
