#include "jsonrpc/stdio_streams.hpp"

#include <fcntl.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/restore_signals.hpp"

namespace nuvex::jsonrpc {

namespace {

using base::kRestoreSignalCount;
using base::kRestoreSignals;

// Read by the signal handlers and at exit, so plain data: written under
// `g_mutex` while `g_on` is 0, or by the handlers themselves.
volatile sig_atomic_t g_on = 0;
int g_fds[2] = {-1, -1};  // duplicates of standard input and output, for fcntl only
int g_saved[2] = {0, 0};
struct sigaction g_previous[kRestoreSignalCount];
bool g_installed[kRestoreSignalCount] = {};

std::mutex g_mutex;
bool g_held = false;

base::Error os_error(std::string_view what, int err) {
  return base::Error(fmt::format("{}: {} (os error {})", what, std::strerror(err), err));
}

// Async-signal-safe: fcntl only.
void restore_flags() {
  if (!g_on) return;
  for (int i = 0; i < 2; ++i) ::fcntl(g_fds[i], F_SETFL, g_saved[i]);
}

void apply_nonblocking() {
  for (int i = 0; i < 2; ++i) ::fcntl(g_fds[i], F_SETFL, g_saved[i] | O_NONBLOCK);
}

void on_restore_signal(int sig) {
  const int saved_errno = errno;
  const bool was_on = g_on;
  restore_flags();
  base::reraise_under(sig, g_previous[base::restore_signal_index(sig)]);
  if (was_on && g_on) apply_nonblocking();
  errno = saved_errno;
}

void restore_at_exit() {
  restore_flags();
  g_on = 0;
}

void install_handlers() {
  struct sigaction action {};
  action.sa_handler = on_restore_signal;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kRestoreSignalCount; ++i) {
    g_installed[i] = false;
    if (::sigaction(kRestoreSignals[i], nullptr, &g_previous[i]) != 0) continue;
    // An ignored signal (a program started under nohup) stays ignored.
    const bool ignored = (g_previous[i].sa_flags & SA_SIGINFO) == 0 && g_previous[i].sa_handler == SIG_IGN;
    if (!ignored) g_installed[i] = ::sigaction(kRestoreSignals[i], &action, nullptr) == 0;
  }
}

void put_back_handlers() {
  for (std::size_t i = 0; i < kRestoreSignalCount; ++i)
    if (g_installed[i]) ::sigaction(kRestoreSignals[i], &g_previous[i], nullptr);
}

// A message of tens of megabytes (a recording sent as base64) crosses a
// pipe of the default 64 KiB in a thousand write-and-wake rounds; one of
// 1 MiB, the most an unprivileged process may ask for by default, takes a
// sixteenth of them. The room counts against a per-user allowance of pipe
// memory, so a pipe is widened only once a large message uses it: a read
// that fills a default pipe's worth, or a write of more than that. Only
// grown, never shrunk; a descriptor that is not a pipe, or a refusal (the
// allowance is used up), leaves it as it was.
constexpr int kPipeBytes = 1 << 20;
constexpr std::size_t kDefaultPipeBytes = 64 * 1024;

void widen_pipe(int fd) {
  const int size = ::fcntl(fd, F_GETPIPE_SZ);
  if (size >= 0 && size < kPipeBytes) ::fcntl(fd, F_SETPIPE_SZ, kPipeBytes);
}

base::Result<base::Fd> duplicate(int fd) {
  base::Fd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
  if (!copy.valid()) return std::unexpected(os_error("Could not duplicate a standard stream", errno));
  return copy;
}

// Holds the changed flags; the last stream to go puts them back.
class FlagHold {
 public:
  FlagHold(base::Fd in, base::Fd out) : in_(std::move(in)), out_(std::move(out)) {}
  FlagHold(const FlagHold&) = delete;
  FlagHold& operator=(const FlagHold&) = delete;
  ~FlagHold() {
    std::lock_guard lock(g_mutex);
    restore_flags();
    g_on = 0;
    put_back_handlers();
    g_fds[0] = g_fds[1] = -1;
    g_held = false;
  }

 private:
  base::Fd in_;
  base::Fd out_;
};

class HeldReader final : public ByteReader {
 public:
  HeldReader(std::shared_ptr<FlagHold> hold, std::unique_ptr<ByteReader> inner, int fd)
      : hold_(std::move(hold)), inner_(std::move(inner)), fd_(fd) {}
  base::Result<std::size_t> read(std::span<char> buffer) override {
    auto got = inner_->read(buffer);
    if (!widened_ && got && *got >= kDefaultPipeBytes) {
      widened_ = true;
      widen_pipe(fd_);
    }
    return got;
  }
  void interrupt() override { inner_->interrupt(); }

 private:
  std::shared_ptr<FlagHold> hold_;  // declared first: goes after the stream
  std::unique_ptr<ByteReader> inner_;
  const int fd_;  // the stream's own descriptor, open while it is
  bool widened_ = false;
};

class HeldWriter final : public ByteWriter {
 public:
  HeldWriter(std::shared_ptr<FlagHold> hold, std::unique_ptr<ByteWriter> inner, int fd)
      : hold_(std::move(hold)), inner_(std::move(inner)), fd_(fd) {}
  base::Result<void> write_all(std::string_view bytes, const base::CancellationToken& token) override {
    // One writer at a time (the rule of byte streams), so the flag needs no lock.
    if (!widened_ && bytes.size() > kDefaultPipeBytes) {
      widened_ = true;
      widen_pipe(fd_);
    }
    return inner_->write_all(bytes, token);
  }
  void close() override { inner_->close(); }

 private:
  std::shared_ptr<FlagHold> hold_;
  std::unique_ptr<ByteWriter> inner_;
  const int fd_;
  bool widened_ = false;
};

}  // namespace

base::Result<StdioStreams> stdio_streams(int in_fd, int out_fd) {
  std::lock_guard lock(g_mutex);
  if (g_held) return base::fail("Standard input and output are already in use");
  auto in_ctl = NUVEX_TRY(duplicate(in_fd));
  auto out_ctl = NUVEX_TRY(duplicate(out_fd));
  auto in_stream = NUVEX_TRY(duplicate(in_fd));
  auto out_stream = NUVEX_TRY(duplicate(out_fd));
  const int in_flags = ::fcntl(in_ctl.get(), F_GETFL);
  if (in_flags < 0) return std::unexpected(os_error("Could not read the flags of standard input", errno));
  const int out_flags = ::fcntl(out_ctl.get(), F_GETFL);
  if (out_flags < 0) return std::unexpected(os_error("Could not read the flags of standard output", errno));

  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit(restore_at_exit); });
  g_fds[0] = in_ctl.get();
  g_fds[1] = out_ctl.get();
  g_saved[0] = in_flags;
  g_saved[1] = out_flags;
  install_handlers();
  g_on = 1;
  g_held = true;
  // From here on the hold puts everything back, whatever happens next.
  auto hold = std::make_shared<FlagHold>(std::move(in_ctl), std::move(out_ctl));
  apply_nonblocking();
  const int in = in_stream.get();
  const int out = out_stream.get();
  return StdioStreams{std::make_unique<HeldReader>(hold, fd_reader(std::move(in_stream)), in),
                      std::make_unique<HeldWriter>(hold, fd_writer(std::move(out_stream)), out)};
}

}  // namespace nuvex::jsonrpc
