#pragma once

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "base/cancellation.hpp"
#include "base/channel.hpp"
#include "base/deadline.hpp"
#include "base/expected.hpp"

namespace nuvex::base {

namespace detail {

template <class T>
struct OneshotState {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<T> value;
  bool sent = false;
  bool sender_gone = false;
  bool receiver_gone = false;
};

}  // namespace detail

template <class T>
struct Oneshot;
template <class T>
Oneshot<T> oneshot();

// Sends one value. Dropping it unsent tells the receiver Closed.
template <class T>
class OneshotSender {
 public:
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender other) noexcept {
    st_.swap(other.st_);
    return *this;
  }
  ~OneshotSender() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    st_->sender_gone = true;
    st_->cv.notify_all();
  }

  // False when the receiver is gone or a value was already sent; the value
  // is then dropped.
  bool send(T value) {
    std::unique_lock lk(st_->mu);
    if (st_->receiver_gone || st_->sent) return false;
    st_->value.emplace(std::move(value));
    st_->sent = true;
    st_->cv.notify_all();
    return true;
  }

  // True once the receiver is gone, so work whose result nobody wants can stop.
  bool is_closed() const {
    std::lock_guard lk(st_->mu);
    return st_->receiver_gone;
  }

 private:
  template <class U>
  friend Oneshot<U> oneshot();
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}

  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver other) noexcept {
    st_.swap(other.st_);
    return *this;
  }
  ~OneshotReceiver() {
    if (!st_) return;
    std::optional<T> dropped;  // destroyed after the lock is released
    std::lock_guard lk(st_->mu);
    st_->receiver_gone = true;
    dropped.swap(st_->value);
  }

  // The value; Closed if the sender was dropped without sending or the value
  // was already received. `spin`: see `cancellable_wait`.
  Expected<T, WaitError> recv(const CancellationToken& token = {}, Deadline deadline = {}, Clock::duration spin = {}) {
    auto& s = *st_;
    std::unique_lock lk(s.mu);
    auto waited = cancellable_wait(lk, s.cv, token, deadline, [&] { return s.sent || s.sender_gone; }, spin);
    if (!waited) return std::unexpected(waited.error());
    return take();
  }

  Expected<T, TryError> try_recv() {
    std::lock_guard lk(st_->mu);
    if (!st_->sent && !st_->sender_gone) return std::unexpected(TryError::Empty);
    auto v = take();
    if (!v) return std::unexpected(TryError::Closed);
    return std::move(*v);
  }

 private:
  template <class U>
  friend Oneshot<U> oneshot();
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}

  Expected<T, WaitError> take() {
    if (!st_->value) return std::unexpected(WaitError::Closed);
    T v = std::move(*st_->value);
    st_->value.reset();
    return v;
  }

  std::shared_ptr<detail::OneshotState<T>> st_;
};

// A single-use channel for one value: `auto [tx, rx] = oneshot<T>();`
template <class T>
struct Oneshot {
  OneshotSender<T> sender;
  OneshotReceiver<T> receiver;
};

template <class T>
Oneshot<T> oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return Oneshot<T>{OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace nuvex::base
