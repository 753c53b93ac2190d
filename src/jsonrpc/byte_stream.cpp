#include "jsonrpc/byte_stream.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "base/sigpipe_guard.hpp"

namespace nuvex::jsonrpc {

namespace {

base::Error os_error(std::string_view what, int err) {
  return base::Error(fmt::format("{}: {} (os error {})", what, std::strerror(err), err));
}

base::Fd make_eventfd() { return base::Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

// Once written, the eventfd stays readable: every later poll on it wakes at
// once, which is what makes `interrupt` and `close` sticky.
void signal_eventfd(const base::Fd& fd) {
  const std::uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd.get(), &one, sizeof one);
}

class FdReader final : public ByteReader {
 public:
  FdReader(base::Fd fd, base::Fd owned_end, int end_fd)
      : fd_(std::move(fd)), owned_end_(std::move(owned_end)), end_fd_(end_fd), wake_(make_eventfd()) {}

  base::Result<std::size_t> read(std::span<char> buffer) override {
    if (buffer.empty() || finished_) return 0;
    for (;;) {
      pollfd fds[3] = {{wake_.get(), POLLIN, 0}, {fd_.get(), POLLIN, 0}, {end_fd_, POLLIN, 0}};
      const nfds_t n = end_fd_ >= 0 ? 3 : 2;
      // After the end descriptor fired only what the stream already holds is
      // read, so a descendant that keeps the pipe open cannot hold it up.
      const int rc = ::poll(fds, n, ended_ ? 0 : -1);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error("poll", errno));
      }
      if (fds[0].revents != 0) return 0;
      if (fds[1].revents != 0) {
        const ssize_t got = ::read(fd_.get(), buffer.data(), buffer.size());
        if (got > 0) return static_cast<std::size_t>(got);
        if (got == 0) {
          finished_ = true;
          return 0;
        }
        if (errno == EINTR || errno == EAGAIN) continue;
        return std::unexpected(os_error("read", errno));
      }
      if (ended_) {
        finished_ = true;
        return 0;
      }
      if (n == 3 && fds[2].revents != 0) ended_ = true;
    }
  }

  void interrupt() override { signal_eventfd(wake_); }

 private:
  base::Fd fd_;
  base::Fd owned_end_;
  int end_fd_;
  base::Fd wake_;
  bool ended_ = false;     // the end descriptor fired
  bool finished_ = false;  // the end was reported
};

bool is_socket(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode);
}

class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(base::Fd fd)
      : fd_(std::move(fd)),
        wake_(make_eventfd()),
        socket_(is_socket(fd_.get())),
        guard_sigpipe_(!socket_ && !base::SigpipeGuard::process_ignores_sigpipe()) {
    const int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK);
  }

  base::Result<void> write_all(std::string_view bytes, const base::CancellationToken& token) override {
    {
      std::lock_guard lk(mu_);
      if (closed_ || !fd_.valid()) return base::fail("stream closed");
      writing_ = true;
    }
    auto result = write_loop(bytes, token);
    std::lock_guard lk(mu_);
    writing_ = false;
    // A `close` that came while the write ran left the descriptor to us, as
    // closing it under a poll could hand its number to someone else.
    if (closed_) fd_.reset();
    return result;
  }

  void close() override {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    signal_eventfd(wake_);
    if (!writing_) fd_.reset();
  }

 private:
  base::Result<void> write_loop(std::string_view bytes, const base::CancellationToken& token) {
    std::optional<base::SigpipeGuard> guard;
    if (guard_sigpipe_) guard.emplace();
    const std::size_t total = bytes.size();
    // Armed only once a write has to wait: a pipe with room never needs it.
    base::Fd cancel_wake;
    base::CancelRegistration on_cancel;
    while (!bytes.empty()) {
      const ssize_t n = socket_ ? ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL)
                                : ::write(fd_.get(), bytes.data(), bytes.size());
      if (n >= 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err == EPIPE) {
        if (guard) guard->note_epipe();
        return base::fail("broken pipe");
      }
      if (err != EAGAIN) return std::unexpected(os_error("write", err));
      if (!cancel_wake.valid()) {
        cancel_wake = make_eventfd();
        on_cancel = token.on_cancel([&cancel_wake] { signal_eventfd(cancel_wake); });
      }
      pollfd fds[3] = {{wake_.get(), POLLIN, 0}, {fd_.get(), POLLOUT, 0}, {cancel_wake.get(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0 && errno != EINTR) return std::unexpected(os_error("poll", errno));
      if (fds[0].revents != 0) return base::fail("stream closed");
      if (fds[2].revents != 0)
        return std::unexpected(base::Error::of(WriteCancelled{bytes.size() != total}, "write cancelled"));
    }
    return {};
  }

  std::mutex mu_;
  base::Fd fd_;
  base::Fd wake_;
  const bool socket_;
  const bool guard_sigpipe_;
  bool closed_ = false;
  bool writing_ = false;
};

// One direction of an in-memory pipe: a ring buffer of `capacity` bytes
// shared by its two ends.
struct PipeState {
  explicit PipeState(std::size_t cap) : capacity(std::max<std::size_t>(cap, 1)) {}

  std::mutex mu;
  std::condition_variable readable;
  std::condition_variable writable;
  const std::size_t capacity;
  std::vector<char> ring;  // allocated on first write
  std::size_t head = 0;    // where the oldest unread byte sits
  std::size_t size = 0;
  bool writer_closed = false;
  bool reader_gone = false;
  bool interrupted = false;
};

class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::shared_ptr<PipeState> st) : st_(std::move(st)) {}
  ~MemoryReader() override {
    std::lock_guard lk(st_->mu);
    st_->reader_gone = true;
    st_->writable.notify_all();
  }

  base::Result<std::size_t> read(std::span<char> buffer) override {
    auto& s = *st_;
    std::unique_lock lk(s.mu);
    s.readable.wait(lk, [&] { return s.interrupted || s.size > 0 || s.writer_closed; });
    if (s.interrupted || s.size == 0) return 0;
    const std::size_t n = std::min(buffer.size(), s.size);
    const std::size_t first = std::min(n, s.capacity - s.head);
    std::memcpy(buffer.data(), s.ring.data() + s.head, first);
    std::memcpy(buffer.data() + first, s.ring.data(), n - first);
    s.head = (s.head + n) % s.capacity;
    s.size -= n;
    s.writable.notify_all();
    return n;
  }

  void interrupt() override {
    std::lock_guard lk(st_->mu);
    st_->interrupted = true;
    st_->readable.notify_all();
    st_->writable.notify_all();
  }

 private:
  std::shared_ptr<PipeState> st_;
};

class MemoryWriter final : public ByteWriter {
 public:
  explicit MemoryWriter(std::shared_ptr<PipeState> st) : st_(std::move(st)) {}
  ~MemoryWriter() override { close(); }

  base::Result<void> write_all(std::string_view bytes, const base::CancellationToken& token) override {
    auto& s = *st_;
    std::unique_lock lk(s.mu);
    if (s.ring.empty()) s.ring.resize(s.capacity);
    const std::size_t total = bytes.size();
    while (!bytes.empty()) {
      auto ready = [&] { return s.writer_closed || s.reader_gone || s.interrupted || s.size < s.capacity; };
      // Only a write that has to wait ends on the token.
      if (!ready() && !base::cancellable_wait(lk, s.writable, token, {}, ready))
        return std::unexpected(base::Error::of(WriteCancelled{bytes.size() != total}, "write cancelled"));
      if (s.writer_closed) return base::fail("stream closed");
      // An interrupted reader reads nothing more: like a closed read end.
      if (s.reader_gone || s.interrupted) return base::fail("broken pipe");
      // What fits goes now, so a message larger than the pipe crosses while
      // the reader takes it.
      const std::size_t n = std::min(bytes.size(), s.capacity - s.size);
      const std::size_t tail = (s.head + s.size) % s.capacity;
      const std::size_t first = std::min(n, s.capacity - tail);
      std::memcpy(s.ring.data() + tail, bytes.data(), first);
      std::memcpy(s.ring.data(), bytes.data() + first, n - first);
      s.size += n;
      bytes.remove_prefix(n);
      s.readable.notify_all();
    }
    return {};
  }

  void close() override {
    std::lock_guard lk(st_->mu);
    st_->writer_closed = true;
    st_->readable.notify_all();
    st_->writable.notify_all();
  }

 private:
  std::shared_ptr<PipeState> st_;
};

}  // namespace

std::unique_ptr<ByteReader> fd_reader(base::Fd fd, base::Fd ends_with) {
  const int end = ends_with.get();
  return std::make_unique<FdReader>(std::move(fd), std::move(ends_with), end);
}

std::unique_ptr<ByteReader> fd_reader_until(base::Fd fd, int ends_with) {
  return std::make_unique<FdReader>(std::move(fd), base::Fd(), ends_with);
}

std::unique_ptr<ByteWriter> fd_writer(base::Fd fd) { return std::make_unique<FdWriter>(std::move(fd)); }

MemoryPipe memory_pipe(std::size_t capacity) {
  auto st = std::make_shared<PipeState>(capacity);
  return MemoryPipe{std::make_unique<MemoryReader>(st), std::make_unique<MemoryWriter>(st)};
}

}  // namespace nuvex::jsonrpc
