#pragma once

// One publisher, many listeners, each with its own bounded queue: publishing
// never waits for a slow listener. A listener that falls more than the
// capacity behind, or holds more than the weight bound in items published
// with a weight, loses its oldest items and is told so once, by a `Lagged`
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
  std::deque<std::size_t> weights;  // one per item
  std::size_t weight = 0;
  bool lagged = false;

  void pop() {
    weight -= weights.front();
    weights.pop_front();
    items.pop_front();
  }
};

template <class T>
struct BroadcastState {
  BroadcastState(std::size_t cap, std::size_t max) : capacity(cap), max_weight(max) {}
  std::mutex mu;
  std::condition_variable cv;
  const std::size_t capacity;
  const std::size_t max_weight;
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
  // `max_weight`: what the items of one listener may weigh together; one
  // item alone may weigh more.
  explicit BroadcastSender(std::size_t capacity, std::size_t max_weight = static_cast<std::size_t>(-1))
      : st_(std::make_shared<detail::BroadcastState<T>>(capacity, max_weight)) {}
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

  // A copy of `value` for every listener subscribed now; `weight` counts
  // against the weight bound (its size, say).
  void publish(const T& value, std::size_t weight = 0) const {
    std::lock_guard lk(st_->mu);
    for (auto& q : st_->queues) {
      while (!q.items.empty() && (q.items.size() >= st_->capacity || q.weight + weight > st_->max_weight)) {
        q.pop();
        q.lagged = true;
      }
      q.items.push_back(value);
      q.weights.push_back(weight);
      q.weight += weight;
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
    queue_->pop();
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
