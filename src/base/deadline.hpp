#pragma once

#include <chrono>
#include <optional>

#include "base/error.hpp"

namespace nuvex::base {

using Clock = std::chrono::steady_clock;

// An absolute point after which a wait gives up; empty means "wait as long as
// it takes". Absolute rather than relative so one deadline can bound a chain of
// waits without each one recomputing what is left.
using Deadline = std::optional<Clock::time_point>;

// A duration too long for the clock (a "no limit" written as a huge number)
// gives no deadline rather than one that has wrapped into the past.
template <class Rep, class Period>
Deadline deadline_after(std::chrono::duration<Rep, Period> d) {
  const auto now = Clock::now();
  // Compared in the caller's unit, before any conversion could overflow.
  const auto room = std::chrono::duration_cast<std::chrono::duration<Rep, Period>>(Clock::time_point::max() - now);
  if (d >= room) return std::nullopt;
  return now + std::chrono::duration_cast<Clock::duration>(d);
}

// Why a blocking wait returned without its value. Kept apart so callers can
// tell a user's cancel from a timeout from the other side going away.
enum class WaitError { Cancelled, TimedOut, Closed };

// The typed "deadline elapsed" cause. Code that times out puts it in an error
// chain so that callers further up can recognise a timeout with
// `error.find<Elapsed>()` whatever context was added on the way.
struct Elapsed {};

inline Error elapsed_error() { return Error::of(Elapsed{}, "deadline has elapsed"); }

}  // namespace nuvex::base
