#pragma once

// Writing to a pipe whose reader is gone without being killed for it.

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <ctime>

namespace nuvex::base {

// Unless the process ignores SIGPIPE, a write to a pipe whose reader is gone
// would kill it (sockets are written with MSG_NOSIGNAL instead). The signal
// is blocked on this thread around the write, and a SIGPIPE the write raised
// is taken back before unblocking, so the process-wide disposition stays
// whatever the program chose. A thread that blocks SIGPIPE itself is left
// alone.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t pipe = sigpipe_set();
    active_ = pthread_sigmask(SIG_BLOCK, &pipe, &old_) == 0 && sigismember(&old_, SIGPIPE) == 0;
  }
  ~SigpipeGuard() {
    if (!active_) return;
    // While SIGPIPE was unblocked none could be pending for this thread, so
    // one pending now is the write's.
    if (raised_) {
      sigset_t pipe = sigpipe_set();
      const timespec now{};
      while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {}
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

  void note_epipe() { raised_ = true; }

  static bool process_ignores_sigpipe() {
    struct sigaction current {};
    return sigaction(SIGPIPE, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
  }

 private:
  static sigset_t sigpipe_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
  }

  sigset_t old_{};
  bool active_ = false;
  bool raised_ = false;
};

}  // namespace nuvex::base
