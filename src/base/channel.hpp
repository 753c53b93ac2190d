#pragma once

#include <cassert>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "base/cancellation.hpp"
#include "base/deadline.hpp"
#include "base/expected.hpp"

namespace nuvex::base {

// What a call that never blocks ran into.
enum class TryError { Empty, Full, Closed };

// A refused send hands the value back so the caller can keep or reroute it.
template <class T, class E = WaitError>
struct SendError {
  E reason;
  T value;
};

// Lets one consumer wait on several channels at once: every channel attached
// to it bumps a sequence number on each push, on close and when its last
// sender goes. A consumer reads the sequence, tries every channel without
// blocking, and only then waits for the sequence to move on, so a push that
// lands between its tries and its wait is never missed.
//
// Locking: `mu_` guards the sequence only. A channel bumps it while holding
// its own lock, so the order is channel lock -> signal lock; the waiter holds
// the signal lock alone, never a channel's.
class ChannelSignal {
 public:
  std::uint64_t sequence() const {
    std::lock_guard lk(mu_);
    return sequence_;
  }

  void notify() {
    std::lock_guard lk(mu_);
    ++sequence_;
    cv_.notify_all();
  }

  // Blocks until the sequence differs from `seen`, the token is cancelled or
  // the deadline passes.
  Expected<void, WaitError> wait_changed(std::uint64_t seen, const CancellationToken& token, Deadline deadline = {}) {
    std::unique_lock lk(mu_);
    return cancellable_wait(lk, cv_, token, deadline, [&] { return sequence_ != seen; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t sequence_ = 0;
};

namespace detail {

template <class T>
struct ChannelState {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::mutex mu;
  std::condition_variable not_empty;
  std::condition_variable not_full;
  std::deque<T> queue;
  const std::size_t capacity;
  bool closed = false;
  std::size_t senders = 1;
  std::size_t receivers = 1;
  // Told of everything a receiver could wake up for; see ChannelSignal.
  std::shared_ptr<ChannelSignal> signal;

  // Both with `mu` held.
  void pushed(T value) {
    queue.push_back(std::move(value));
    not_empty.notify_one();
    if (signal) signal->notify();
  }
  void mark_closed() {
    closed = true;
    not_empty.notify_all();
    if (signal) signal->notify();
  }

  void close() {
    std::lock_guard lk(mu);
    mark_closed();
    not_full.notify_all();
  }

  bool is_closed() {
    std::lock_guard lk(mu);
    return closed;
  }
};

}  // namespace detail

template <class T>
class Receiver;
template <class T>
struct Channel;

namespace detail {
template <class T>
Channel<T> make_channel(std::size_t capacity);
}

// The sending end of a channel. Copies are further senders; when the last one
// is gone the channel closes, and receivers get what is buffered, then Closed.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : st_(other.st_) {
    std::lock_guard lk(st_->mu);
    ++st_->senders;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(st_, other.st_);
    return *this;
  }
  ~Sender() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    if (--st_->senders == 0) st_->mark_closed();
  }

  // Blocks while the channel is full. Fails with Closed once the channel is
  // closed or every receiver is gone. `spin`: see `cancellable_wait`.
  Expected<void, SendError<T>> send(T value, const CancellationToken& token = {}, Deadline deadline = {},
                                    Clock::duration spin = {}) const {
    auto& s = *st_;
    std::unique_lock lk(s.mu);
    auto waited = cancellable_wait(
        lk, s.not_full, token, deadline, [&] { return s.closed || s.queue.size() < s.capacity; }, spin);
    if (!waited) return std::unexpected(SendError<T>{waited.error(), std::move(value)});
    if (s.closed) return std::unexpected(SendError<T>{WaitError::Closed, std::move(value)});
    s.pushed(std::move(value));
    return {};
  }

  Expected<void, SendError<T, TryError>> try_send(T value) const {
    auto& s = *st_;
    std::lock_guard lk(s.mu);
    if (s.closed) return std::unexpected(SendError<T, TryError>{TryError::Closed, std::move(value)});
    if (s.queue.size() >= s.capacity) return std::unexpected(SendError<T, TryError>{TryError::Full, std::move(value)});
    s.pushed(std::move(value));
    return {};
  }

  // Refuses further sends from every sender; receivers still drain the buffer.
  void close() const { st_->close(); }
  bool is_closed() const { return st_->is_closed(); }

 private:
  friend Channel<T> detail::make_channel<T>(std::size_t);
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  std::shared_ptr<detail::ChannelState<T>> st_;
};

// The receiving end. Copies share the queue (each item goes to one of them).
// When the last receiver is gone the channel closes and buffered items are
// dropped, so blocked senders wake up and fail.
template <class T>
class Receiver {
 public:
  Receiver(const Receiver& other) : st_(other.st_) {
    std::lock_guard lk(st_->mu);
    ++st_->receivers;
  }
  Receiver(Receiver&& other) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(st_, other.st_);
    return *this;
  }
  ~Receiver() {
    if (!st_) return;
    std::deque<T> dropped;  // destroyed after the lock is released
    std::lock_guard lk(st_->mu);
    if (--st_->receivers == 0) {
      st_->closed = true;
      dropped.swap(st_->queue);
      st_->not_full.notify_all();
    }
  }

  // Blocks until an item arrives. After close, returns the buffered items in
  // order, then Closed. `spin`: see `cancellable_wait`.
  Expected<T, WaitError> recv(const CancellationToken& token = {}, Deadline deadline = {}, Clock::duration spin = {}) {
    auto& s = *st_;
    std::unique_lock lk(s.mu);
    auto waited =
        cancellable_wait(lk, s.not_empty, token, deadline, [&] { return s.closed || !s.queue.empty(); }, spin);
    if (!waited) return std::unexpected(waited.error());
    if (s.queue.empty()) return std::unexpected(WaitError::Closed);
    return pop();
  }

  Expected<T, TryError> try_recv() {
    std::lock_guard lk(st_->mu);
    if (!st_->queue.empty()) return pop();
    return std::unexpected(st_->closed ? TryError::Closed : TryError::Empty);
  }

  // Refuses further sends; what is buffered can still be received.
  void close() { st_->close(); }
  bool is_closed() const { return st_->is_closed(); }

  // From now on `signal` is notified of every push and of the channel's
  // close. One signal per channel: attaching replaces an earlier one.
  void attach(std::shared_ptr<ChannelSignal> signal) {
    std::lock_guard lk(st_->mu);
    st_->signal = std::move(signal);
  }

 private:
  friend Channel<T> detail::make_channel<T>(std::size_t);
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}

  T pop() {
    T v = std::move(st_->queue.front());
    st_->queue.pop_front();
    st_->not_full.notify_one();
    return v;
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

// A multi-producer multi-consumer FIFO queue: `auto [tx, rx] = channel<T>(n);`
template <class T>
struct Channel {
  Sender<T> sender;
  Receiver<T> receiver;
};

template <class T>
Channel<T> detail::make_channel(std::size_t capacity) {
  auto st = std::make_shared<ChannelState<T>>(capacity);
  return Channel<T>{Sender<T>(st), Receiver<T>(st)};
}

// A channel holding at most `capacity` (>= 1) items; senders block when full.
template <class T>
Channel<T> channel(std::size_t capacity) {
  assert(capacity >= 1);
  return detail::make_channel<T>(capacity);
}

template <class T>
Channel<T> unbounded_channel() {
  return detail::make_channel<T>(std::numeric_limits<std::size_t>::max());
}

}  // namespace nuvex::base
