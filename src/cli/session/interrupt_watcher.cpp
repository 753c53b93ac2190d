#include "cli/session/interrupt_watcher.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "base/interrupt.hpp"

namespace nuvex::cli {

namespace {
// The write end the handler writes to; -1 while no watcher is installed.
std::atomic<int> g_signal_pipe{-1};
struct sigaction g_previous {};

extern "C" void on_interrupt(int) {
  const int saved = errno;
  const int fd = g_signal_pipe.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const char byte = 1;
    [[maybe_unused]] auto written = ::write(fd, &byte, 1);
  }
  errno = saved;
}
}  // namespace

InterruptWatcher::InterruptWatcher(base::CancellationToken token) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  pipe_read_ = fds[0];
  pipe_write_ = fds[1];
  int expected = -1;
  if (!g_signal_pipe.compare_exchange_strong(expected, pipe_write_)) return;  // another watcher is active
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, &g_previous) != 0) {
    g_signal_pipe.store(-1);
    return;
  }
  installed_ = true;
  // Reacts to the first Ctrl-C only; later ones are swallowed until the
  // reply ends and the previous action returns.
  thread_ = std::thread([read_fd = pipe_read_, token = std::move(token)] {
    for (;;) {
      pollfd pfd{read_fd, POLLIN, 0};
      int ready = ::poll(&pfd, 1, -1);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return;
      char byte = 0;
      auto n = ::read(read_fd, &byte, 1);
      if (n <= 0) return;  // the write end was closed: the watcher is going
      if (byte == 1) {
        token.cancel();
        base::deliver_interrupt();
        return;
      }
      return;
    }
  });
}

InterruptWatcher::~InterruptWatcher() {
  if (installed_) {
    ::sigaction(SIGINT, &g_previous, nullptr);
    g_signal_pipe.store(-1);
    const char stop = 0;
    [[maybe_unused]] auto written = ::write(pipe_write_, &stop, 1);
    if (thread_.joinable()) thread_.join();
  }
  if (pipe_read_ >= 0) ::close(pipe_read_);
  if (pipe_write_ >= 0) ::close(pipe_write_);
}

}  // namespace nuvex::cli
