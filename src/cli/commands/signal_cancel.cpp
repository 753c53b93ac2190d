#include "cli/commands/signal_cancel.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "base/interrupt.hpp"

namespace nuvex::cli {

namespace {
std::atomic<int> g_pipe{-1};
}  // namespace

SignalCancel::SignalCancel(base::CancellationToken token, std::atomic<int>& received) : received_(received) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
  read_fd_ = fds[0];
  write_fd_ = fds[1];
  int expected = -1;
  if (!g_pipe.compare_exchange_strong(expected, write_fd_)) return;
  struct sigaction action {};
  action.sa_handler = on_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, &previous_int_);
  ::sigaction(SIGTERM, &action, &previous_term_);
  installed_ = true;
  thread_ = std::thread([this, token = std::move(token)] {
    for (;;) {
      pollfd pfd{read_fd_, POLLIN, 0};
      if (::poll(&pfd, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      unsigned char sig = 0;
      if (::read(read_fd_, &sig, 1) != 1) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return;
      }
      if (sig == 0) return;  // the guard is going
      received_.store(sig);
      token.cancel();
      // And what waits below with no token of the command's.
      base::deliver_interrupt();
      return;
    }
  });
}

SignalCancel::~SignalCancel() {
  if (installed_) {
    ::sigaction(SIGINT, &previous_int_, nullptr);
    ::sigaction(SIGTERM, &previous_term_, nullptr);
    g_pipe.store(-1);
    const unsigned char stop = 0;
    [[maybe_unused]] auto written = ::write(write_fd_, &stop, 1);
    if (thread_.joinable()) thread_.join();
  }
  if (read_fd_ >= 0) ::close(read_fd_);
  if (write_fd_ >= 0) ::close(write_fd_);
}

void SignalCancel::on_signal(int sig) {
  const int saved = errno;
  const int fd = g_pipe.load(std::memory_order_relaxed);
  if (fd >= 0) {
    const auto byte = static_cast<unsigned char>(sig);
    [[maybe_unused]] auto written = ::write(fd, &byte, 1);
  }
  errno = saved;
}

}  // namespace nuvex::cli
