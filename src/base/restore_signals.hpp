#pragma once

// For a program that changes state the user's shell shares (a terminal's
// mode, the flags of standard input and output): the signals after which it
// puts that state back, and the step of its handler that lets the signal
// then take its course.

#include <signal.h>

#include <cstddef>
#include <iterator>

namespace nuvex::base {

// Interrupt, terminate, hang up and stop from the keyboard.
inline constexpr int kRestoreSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGTSTP};
inline constexpr std::size_t kRestoreSignalCount = std::size(kRestoreSignals);

// The place of `sig` in `kRestoreSignals`; 0 for any other signal.
constexpr std::size_t restore_signal_index(int sig) {
  for (std::size_t i = 0; i < kRestoreSignalCount; ++i)
    if (kRestoreSignals[i] == sig) return i;
  return 0;
}

// Async-signal-safe; called from the handler of `sig` once the state is put
// back. Raises `sig` again under `previous`, the action that was in place
// before ours, so it does what it did before we came: end the process, stop
// it, or run the program's own handler. Returns when the process goes on
// (continued after a stop, or the signal was ignored or handled), with the
// running handler installed again; the caller re-applies its state then.
void reraise_under(int sig, const struct sigaction& previous);

// Ends the process by `sig` under its default action, unblocked, so whoever
// waits for it sees the signal; with status 128 + `sig` should it come back.
[[noreturn]] void die_by_signal(int sig);

}  // namespace nuvex::base
