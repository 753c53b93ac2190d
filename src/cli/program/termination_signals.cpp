#include "cli/program/termination_signals.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/child.hpp"
#include "base/restore_signals.hpp"
#include "base/staged_folders.hpp"

namespace nuvex::cli {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Read and written by the handler, so lock-free atomics only.
static_assert(std::atomic<int>::is_always_lock_free);
// The pipe's write end; -1 until the watcher runs.
std::atomic<int> g_pipe{-1};
// The first signal received, 0 before.
std::atomic<int> g_received{0};
// Set once the children are gone: the next delivery is the program's end.
std::atomic<int> g_ending{0};

extern "C" void on_termination_signal(int sig) {
  const int saved = errno;
  if (g_ending.load() != 0) {
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset(&fallback.sa_mask);
    base::reraise_under(sig, fallback);
  } else if (const int fd = g_pipe.load(); fd >= 0) {
    int none = 0;
    g_received.compare_exchange_strong(none, sig);
    const auto byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] auto written = ::write(fd, &byte, 1);
  }
  errno = saved;
}

[[noreturn]] void end_by(int sig) {
  base::end_all_children();
  // Nothing writes into the staged folders any more.
  base::remove_staged_folders();
  g_ending.store(1);
  ::raise(sig);
  // A handler installed since kept the signal to itself: the default action
  // ends the program all the same.
  base::die_by_signal(sig);
}

void watch(int read_fd) {
  for (;;) {
    unsigned char sig = 0;
    const ssize_t n = ::read(read_fd, &sig, 1);
    if (n == 1) end_by(sig);
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

}  // namespace

void end_children_on_termination_signals() {
  static std::once_flag once;
  std::call_once(once, [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // The handler must never block on a full pipe; one byte is enough anyway.
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    try {
      std::thread(watch, fds[0]).detach();
    } catch (const std::system_error&) {
      ::close(fds[0]);
      ::close(fds[1]);
      return;
    }
    g_pipe.store(fds[1]);
    struct sigaction action {};
    action.sa_handler = on_termination_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int sig : kSignals) {
      struct sigaction previous {};
      if (::sigaction(sig, nullptr, &previous) != 0) continue;
      if ((previous.sa_flags & SA_SIGINFO) == 0 && previous.sa_handler == SIG_IGN) continue;
      ::sigaction(sig, &action, nullptr);
    }
  });
}

void await_termination_signal() {
  if (g_received.load() == 0) return;
  for (;;) ::pause();
}

}  // namespace nuvex::cli
