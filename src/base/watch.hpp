#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

#include "base/cancellation.hpp"
#include "base/deadline.hpp"
#include "base/expected.hpp"

namespace nuvex::base {

namespace detail {

template <class T>
struct WatchState {
  explicit WatchState(T initial) : value(std::move(initial)) {}

  std::mutex mu;
  std::condition_variable cv;
  T value;
  std::uint64_t version = 0;
  bool closed = false;
};

}  // namespace detail

template <class T>
class WatchReceiver;
template <class T>
struct Watch;
template <class T>
Watch<T> watch(T initial);

// Publishes the latest value. Receivers see only the newest one; values
// replaced before a receiver looked are skipped. Dropping it closes the watch.
template <class T>
class WatchSender {
 public:
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender other) noexcept {
    st_.swap(other.st_);
    return *this;
  }
  ~WatchSender() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    st_->closed = true;
    st_->cv.notify_all();
  }

  void send(T value) {
    std::unique_lock lk(st_->mu);
    std::swap(st_->value, value);
    ++st_->version;
    st_->cv.notify_all();
    lk.unlock();  // the old value dies outside the lock
  }

  T borrow() const {
    std::lock_guard lk(st_->mu);
    return st_->value;
  }

  // A new receiver that counts the current value as seen.
  WatchReceiver<T> subscribe() const {
    std::lock_guard lk(st_->mu);
    return WatchReceiver<T>(st_, st_->version);
  }

 private:
  template <class U>
  friend Watch<U> watch(U initial);
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}

  std::shared_ptr<detail::WatchState<T>> st_;
};

// Each receiver, and each copy of one, remembers which version it last saw.
template <class T>
class WatchReceiver {
 public:
  // The current value; does not count as seeing it.
  T borrow() const {
    std::lock_guard lk(st_->mu);
    return st_->value;
  }

  bool has_changed() const {
    std::lock_guard lk(st_->mu);
    return st_->version != seen_;
  }

  // Waits for a value newer than the last one this receiver saw and returns
  // it, marking it seen. Once the sender is gone, Closed (after any unseen
  // value has been returned).
  Expected<T, WaitError> changed(const CancellationToken& token = {}, Deadline deadline = {}) {
    auto& s = *st_;
    std::unique_lock lk(s.mu);
    auto waited = cancellable_wait(lk, s.cv, token, deadline, [&] { return s.version != seen_ || s.closed; });
    if (!waited) return std::unexpected(waited.error());
    if (s.version == seen_) return std::unexpected(WaitError::Closed);
    seen_ = s.version;
    return s.value;
  }

 private:
  friend class WatchSender<T>;
  template <class U>
  friend Watch<U> watch(U initial);
  WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen) : st_(std::move(st)), seen_(seen) {}

  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_;
};

// `auto [tx, rx] = watch<T>(initial);` The initial value counts as seen.
template <class T>
struct Watch {
  WatchSender<T> sender;
  WatchReceiver<T> receiver;
};

template <class T>
Watch<T> watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return Watch<T>{WatchSender<T>(st), WatchReceiver<T>(st, 0)};
}

}  // namespace nuvex::base
