#pragma once

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/per_thread.hpp"

namespace nuvex::base {

namespace detail {

// This thread's current value of every task-local that has one, keyed by the
// TaskLocal object. A handful of entries at most, so a flat list.
struct TaskLocalSlot {
  const void* key;
  const void* value;
};

// Read on the way to the first settings load, while libcurl may still be
// loading: `per_thread` does not wait for that.
inline std::vector<TaskLocalSlot>& task_local_slots() { return per_thread<std::vector<TaskLocalSlot>>(); }

}  // namespace detail

// A value set for the extent of a call on this thread:
//
//   static TaskLocal<std::string> CURRENT_SESSION;
//   {
//     TaskLocal<std::string>::Scope s(CURRENT_SESSION, id);
//     ... CURRENT_SESSION.get() points at id here, and in everything called ...
//   }
//
// Values do not follow work to other threads by themselves. A spawned task
// that should inherit one captures it and re-installs it:
//
//   spawn([v = CURRENT_SESSION.current()] {
//     TaskLocal<std::string>::Scope s(CURRENT_SESSION, v);
//     ...
//   });
template <class T>
class TaskLocal {
 public:
  constexpr TaskLocal() = default;
  TaskLocal(const TaskLocal&) = delete;
  TaskLocal& operator=(const TaskLocal&) = delete;

  // Sets the value on this thread until the scope ends, then restores the
  // previous one. Scopes must end in reverse order of their start, as block
  // scopes do. An empty optional hides any outer value for the extent.
  class [[nodiscard]] Scope {
   public:
    Scope(const TaskLocal& local, std::optional<T> value) : local_(local), value_(std::move(value)) {
      previous_ = local_.install(value_ ? &*value_ : nullptr);
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope() { local_.install(previous_); }

   private:
    const TaskLocal& local_;
    std::optional<T> value_;
    const T* previous_ = nullptr;
  };

  // This thread's value, valid until its scope ends; null outside any scope.
  const T* get() const {
    auto& slots = detail::task_local_slots();
    auto it = find(slots, this);
    return it == slots.end() ? nullptr : static_cast<const T*>(it->value);
  }

  // A copy of this thread's value, to carry into another thread.
  std::optional<T> current() const {
    const T* v = get();
    return v ? std::optional<T>(*v) : std::nullopt;
  }

 private:
  static auto find(std::vector<detail::TaskLocalSlot>& slots, const void* key) {
    return std::find_if(slots.begin(), slots.end(), [key](const detail::TaskLocalSlot& s) { return s.key == key; });
  }

  // Makes `value` current and returns what was.
  const T* install(const T* value) const {
    auto& slots = detail::task_local_slots();
    auto it = find(slots, this);
    const T* previous = it == slots.end() ? nullptr : static_cast<const T*>(it->value);
    if (value == nullptr) {
      if (it != slots.end()) slots.erase(it);
    } else if (it == slots.end()) {
      slots.push_back({this, value});
    } else {
      it->value = value;
    }
    return previous;
  }
};

}  // namespace nuvex::base
