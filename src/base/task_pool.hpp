#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/cancellation.hpp"
#include "base/expected.hpp"
#include "base/oneshot.hpp"

namespace nuvex::base {

namespace detail {
// Queues `job` on the process-wide pool.
void submit(std::move_only_function<void()> job);
}  // namespace detail

// The result of a spawned task. Dropping the handle (or `detach()`) lets the
// task run on unobserved.
template <class R>
class JoinHandle {
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;

 public:
  explicit JoinHandle(OneshotReceiver<Stored> rx) : rx_(std::move(rx)) {}

  // Waits for the task, and what it captured, to be gone and returns what it
  // returned.
  R join() {
    if constexpr (std::is_void_v<R>) {
      // The task always sends before its sender goes (an exception escaping
      // a pool thread ends the process), so waiting is all there is to do.
      (void)rx_.recv();
    } else {
      return std::move(*rx_.recv());
    }
  }

  // Gives up waiting on cancel or at the deadline; the task itself goes on.
  Expected<Stored, WaitError> join(const CancellationToken& token, Deadline deadline = {}) {
    return rx_.recv(token, deadline);
  }

  // The handle can no longer be joined afterwards.
  void detach() { [[maybe_unused]] auto released = std::move(rx_); }

 private:
  OneshotReceiver<Stored> rx_;
};

// Runs `task` on the process-wide pool. The pool keeps one thread per core and
// grows while every thread is busy, so a task may block on another task it
// spawned (join, channel) without starving it; the extra threads retire when
// idle.
template <class F>
auto spawn(F task) -> JoinHandle<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto [tx, rx] = oneshot<Stored>();
  detail::submit([task = std::optional<F>(std::move(task)), tx = std::move(tx)]() mutable {
    // The task and what it captured are gone before its result is sent, so
    // a joiner that goes on (or exits) once it has the result meets nothing
    // of the task still running on the pool thread. The task object itself
    // is destroyed: moving it out would leave behind whatever a move only
    // copies (a const capture, a type without a move constructor).
    Stored result = [&]() -> Stored {
      if constexpr (std::is_void_v<R>) {
        (*task)();
        task.reset();
        return std::monostate{};
      } else {
        Stored out = (*task)();
        task.reset();
        return out;
      }
    }();
    tx.send(std::move(result));
  });
  return JoinHandle<R>(std::move(rx));
}

// Starts `n` pool threads that wait idle for work, for a caller about to do
// something that holds up the start of new threads.
void start_idle_workers(std::size_t n);

}  // namespace nuvex::base
