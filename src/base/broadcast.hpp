#pragma once

// One publisher, many listeners, each with its own bounded queue: publishing
// never waits for a slow listener. A listener that falls more than the
// capacity behind loses its oldest items and is told so once, by a `Lagged`
// in place of the first item it did not lose.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <utility>
#include <variant>

#include "base/cancellation.hpp"
#include "base/deadline.hpp"
#include "base/expected.hpp"

namespace nuvex::base {

struct Lagged {};

namespace detail {
template <class T>
struct BroadcastQueue {
  std::deque<T> items;
  bool lagged = false;
};

template <class T>
struct BroadcastState {
  explicit BroadcastState(std::size_t cap) : capacity(cap) {}
  std::mutex mu;
  std::condition_variable cv;
  const std::size_t capacity;
  std::list<BroadcastQueue<T>> queues;
  std::size_t senders = 1;
};
}  // namespace detail

template <class T>
class BroadcastReceiver;

// Copies are further publishers; when the last one is gone, listeners get
// what is queued and then Closed.
template <class T>
class BroadcastSender {
 public:
  explicit BroadcastSender(std::size_t capacity) : st_(std::make_shared<detail::BroadcastState<T>>(capacity)) {}
  BroadcastSender(const BroadcastSender& other) : st_(other.st_) {
    std::lock_guard lk(st_->mu);
    ++st_->senders;
  }
  BroadcastSender(BroadcastSender&& other) noexcept = default;
  BroadcastSender& operator=(BroadcastSender other) noexcept {
    std::swap(st_, other.st_);
    return *this;
  }
  ~BroadcastSender() {
    if (!st_) return;
    std::lock_guard lk(st_->mu);
    if (--st_->senders == 0) st_->cv.notify_all();
  }

  // A copy of `value` for every listener subscribed now.
  void publish(const T& value) const {
    std::lock_guard lk(st_->mu);
    for (auto& q : st_->queues) {
      if (q.items.size() >= st_->capacity) {
        q.items.pop_front();
        q.lagged = true;
      }
      q.items.push_back(value);
    }
    st_->cv.notify_all();
  }

  // A listener that gets what is published from now on.
  BroadcastReceiver<T> subscribe() const;

 private:
  std::shared_ptr<detail::BroadcastState<T>> st_;
};

// An item, or the notice that some were lost.
template <class T>
using Broadcasted = std::variant<T, Lagged>;

template <class T>
class BroadcastReceiver {
 public:
  BroadcastReceiver(BroadcastReceiver&& other) noexcept : st_(std::move(other.st_)), queue_(other.queue_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&&) = delete;
  BroadcastReceiver(const BroadcastReceiver&) = delete;
  ~BroadcastReceiver() {
    if (!st_) return;
    std::deque<T> dropped;  // destroyed after the lock is released
    std::lock_guard lk(st_->mu);
    dropped.swap(queue_->items);
    st_->queues.erase(queue_);
  }

  // Waits for the next item; Closed once every publisher is gone and the
  // queue is empty.
  Expected<Broadcasted<T>, WaitError> recv(const CancellationToken& token = {}, Deadline deadline = {}) {
    std::unique_lock lk(st_->mu);
    auto waited = cancellable_wait(lk, st_->cv, token, deadline,
                                   [&] { return queue_->lagged || !queue_->items.empty() || st_->senders == 0; });
    if (!waited) return std::unexpected(waited.error());
    if (queue_->lagged) {
      queue_->lagged = false;
      return Expected<Broadcasted<T>, WaitError>(std::in_place, std::in_place_index<1>);
    }
    if (queue_->items.empty()) return std::unexpected(WaitError::Closed);
    Expected<Broadcasted<T>, WaitError> out(std::in_place, std::in_place_index<0>, std::move(queue_->items.front()));
    queue_->items.pop_front();
    return out;
  }

 private:
  friend class BroadcastSender<T>;
  BroadcastReceiver(std::shared_ptr<detail::BroadcastState<T>> st,
                    typename std::list<detail::BroadcastQueue<T>>::iterator queue)
      : st_(std::move(st)), queue_(queue) {}
  std::shared_ptr<detail::BroadcastState<T>> st_;
  typename std::list<detail::BroadcastQueue<T>>::iterator queue_;
};

template <class T>
BroadcastReceiver<T> BroadcastSender<T>::subscribe() const {
  std::lock_guard lk(st_->mu);
  st_->queues.emplace_back();
  return BroadcastReceiver<T>(st_, std::prev(st_->queues.end()));
}

}  // namespace nuvex::base
