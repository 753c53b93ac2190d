#pragma once

// Slots the first writer fills for good: readers on any thread see either
// nothing or the final value, never a partial one.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>

namespace nuvex::acp {

template <class T>
class SetOnce {
 public:
  // False (and `value` dropped) when the slot was filled before.
  bool set(T value) {
    std::lock_guard lock(mu_);
    if (value_) return false;
    value_.emplace(std::move(value));
    return true;
  }
  std::optional<T> get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  bool is_set() const {
    std::lock_guard lock(mu_);
    return value_.has_value();
  }

 private:
  mutable std::mutex mu_;
  std::optional<T> value_;
};

// A boolean that reads false until its one fill.
class SetOnceFlag {
 public:
  bool set(bool value) {
    std::uint8_t empty = kEmpty;
    return state_.compare_exchange_strong(empty, value ? kTrue : kFalse, std::memory_order_acq_rel);
  }
  bool get() const { return state_.load(std::memory_order_acquire) == kTrue; }
  bool is_set() const { return state_.load(std::memory_order_acquire) != kEmpty; }

 private:
  static constexpr std::uint8_t kEmpty = 0, kFalse = 1, kTrue = 2;
  std::atomic<std::uint8_t> state_{kEmpty};
};

}  // namespace nuvex::acp
