#include "jsonrpc/transport.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>

#include <fmt/format.h>

#include "base/task_pool.hpp"

namespace nuvex::jsonrpc {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// A partial line this long grows its buffer kLongLineGrowth times at once.
constexpr std::size_t kLongLine = 1 << 20;
constexpr std::size_t kLongLineGrowth = 8;
// A send buffer grown past this by one large message is let go afterwards.
constexpr std::size_t kKeptSendBuffer = 1 << 20;

// Memory fresh from the system is faulted in a page at a time as reads fill
// it; for a message of tens of megabytes that costs more than the reads.
// A job on the task pool (an idle worker's, as a rule: starting a thread
// costs more, and waits while libcurl loads) faults the pages of a long
// line's buffer in, a piece at a time, some megabytes ahead of the reads,
// so the reading thread finds them there. The pages it faults in
// hold nothing yet, and it never runs far beyond the bytes read, so a line
// that ends leaves little faulted in for nothing.
class PageWarmer {
 public:
  PageWarmer() = default;
  PageWarmer(const PageWarmer&) = delete;
  PageWarmer& operator=(const PageWarmer&) = delete;
  ~PageWarmer() { stop(); }

  // Warms [from, from + size), the untouched part of a buffer whose bytes
  // have been read up to `from`. Stops any earlier warming first.
  void start(char* from, std::size_t size) {
    stop();
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<std::uintptr_t>(from) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<std::uintptr_t>(from) + size) & ~(page - 1);
    if (end <= begin) return;
    read_to_.store(reinterpret_cast<std::uintptr_t>(from), std::memory_order_relaxed);
    job_.emplace(base::spawn([this, begin, end] { warm(begin, end); }));
  }

  // The reads have filled the buffer up to `to`.
  void advance(const char* to) {
    if (!job_) return;
    read_to_.store(reinterpret_cast<std::uintptr_t>(to), std::memory_order_release);
    read_to_.notify_one();
  }

  // Before the buffer is handed over or let go.
  void stop() {
    if (!job_) return;
    // Told through the value the job waits on, so it cannot miss it.
    read_to_.store(kStop, std::memory_order_release);
    read_to_.notify_one();
    job_->join();
    job_.reset();
  }

 private:
  static constexpr std::uintptr_t kAhead = std::uintptr_t{8} << 20;
  static constexpr std::uintptr_t kPiece = std::uintptr_t{512} << 10;
  static constexpr std::uintptr_t kStop = ~std::uintptr_t{0};

  void warm(std::uintptr_t at, std::uintptr_t end) {
    while (at < end) {
      const std::uintptr_t read_to = read_to_.load(std::memory_order_acquire);
      if (read_to == kStop) return;
      const std::uintptr_t limit = std::min(end, read_to + kAhead);
      if (at >= limit) {
        read_to_.wait(read_to, std::memory_order_acquire);
        continue;
      }
      const std::uintptr_t n = std::min(kPiece, limit - at);
      // A kernel without MADV_POPULATE_WRITE (before 5.14) refuses it: the
      // reads fault the pages in as before.
      if (::madvise(reinterpret_cast<void*>(at), n, MADV_POPULATE_WRITE) != 0) return;
      at += n;
    }
  }

  std::optional<base::JoinHandle<void>> job_;
  std::atomic<std::uintptr_t> read_to_{0};
};

class LineTransport final : public Transport {
 public:
  LineTransport(std::unique_ptr<ByteReader> in, std::unique_ptr<ByteWriter> out, std::size_t max_message)
      : in_(std::move(in)), out_(std::move(out)), max_(max_message) {}

  base::Result<std::optional<Received>> receive() override {
    for (;;) {
      if (ended_ || closed_.load(std::memory_order_acquire)) return std::nullopt;
      if (const char* nl = static_cast<const char*>(std::memchr(buf_.data() + scan_, '\n', buf_.size() - scan_))) {
        warmer_.stop();
        const std::size_t end = static_cast<std::size_t>(nl - buf_.data());
        std::size_t len = end - start_;
        if (len > 0 && buf_[end - 1] == '\r') --len;
        if (len > max_) return too_long();
        const std::size_t begin = start_;
        start_ = scan_ = end + 1;
        if (len == 0) continue;
        if (len >= kReadChunk && buf_.size() - start_ < len) {
          // The buffer holds mostly this line, as it does for a large
          // message read to its end: hand the buffer over instead of copying
          // the line, and copy what follows it, which is less. (A small line
          // is cheaper to copy than the buffer to regrow.)
          std::string rest(buf_, start_);
          std::string line = std::move(buf_);
          line.resize(begin + len);
          line.erase(0, begin);
          buf_ = std::move(rest);
          start_ = scan_ = 0;
          return Received(std::move(line));
        }
        return Received(std::string(buf_.data() + begin, len));
      }
      scan_ = buf_.size();
      // A partial line may still end in "\r", which is not part of it.
      if (buf_.size() - start_ > max_ + 1) return too_long();
      NUVEX_TRY(fill());
    }
  }

  base::Result<void> send(std::string_view message, const base::CancellationToken& token) override {
    {
      // Waiting behind another sender (one stuck on a server that does not
      // read) must end when the caller gives up.
      // A free line is taken whatever the token says: only waiting ends on it.
      std::unique_lock lk(send_mu_);
      if (sending_ && !base::cancellable_wait(lk, send_free_, token, {}, [&] { return !sending_; }))
        return std::unexpected(base::Error::of(WriteCancelled{false}, "write cancelled"));
      sending_ = true;
    }
    send_buf_.reserve(message.size() + 1);
    send_buf_.assign(message);
    send_buf_.push_back('\n');
    auto written = out_->write_all(send_buf_, token);
    if (send_buf_.capacity() > kKeptSendBuffer) std::string().swap(send_buf_);
    {
      std::lock_guard lk(send_mu_);
      sending_ = false;
    }
    send_free_.notify_one();
    if (!written) {
      if (const auto* cut = written.error().find<WriteCancelled>(); cut && cut->partial) close();
    }
    return written;
  }

  void close() override {
    closed_.store(true, std::memory_order_release);
    in_->interrupt();
    out_->close();
  }

 private:
  base::Result<void> fill() {
    if (start_ == buf_.size()) {
      buf_.clear();
      start_ = scan_ = 0;
    } else if (start_ >= kReadChunk && start_ * 2 >= buf_.size()) {
      buf_.erase(0, start_);
      scan_ -= start_;
      start_ = 0;
    }
    const std::size_t old = buf_.size();
    if (old - start_ >= kLongLine && buf_.capacity() - old < kReadChunk) {
      // Growing by doubling copies a long line over and over, into fresh
      // memory each time; large steps, bounded by the limit, copy it little.
      const std::size_t limit = start_ + max_ + 2;
      warmer_.stop();
      buf_.reserve(std::max(old + kReadChunk, std::min(old * kLongLineGrowth, limit)));
      warmer_.start(buf_.data() + old, buf_.capacity() - old);
    }
    // As much as there is room for: a large message comes in fewer reads.
    const std::size_t room = std::max(kReadChunk, buf_.capacity() - old);
    base::Result<std::size_t> got = 0;
    buf_.resize_and_overwrite(old + room, [&](char* p, std::size_t) {
      got = in_->read(std::span<char>(p + old, room));
      return old + (got ? *got : 0);
    });
    warmer_.advance(buf_.data() + buf_.size());
    if (!got || *got == 0) {
      // Nothing more will be read: the warmer's thread goes back to the pool.
      // A last line without its newline is not a whole message.
      warmer_.stop();
      ended_ = true;
      if (!got) return std::unexpected(std::move(got).error());
    }
    return {};
  }

  base::Result<std::optional<Received>> too_long() {
    warmer_.stop();
    ended_ = true;
    in_->interrupt();
    return base::fail(fmt::format("message longer than {} bytes", max_));
  }

  std::unique_ptr<ByteReader> in_;
  std::unique_ptr<ByteWriter> out_;
  const std::size_t max_;
  std::atomic<bool> closed_{false};

  // Reader side, used by the one reading thread: bytes read and not yet
  // handed out start at `start_`; no '\n' lies before `scan_`.
  std::string buf_;
  std::size_t start_ = 0;
  std::size_t scan_ = 0;
  bool ended_ = false;
  // Declared after `buf_`: stopped before the buffer goes.
  PageWarmer warmer_;

  // Guards `sending_`; one message is written at a time, by its sender.
  std::mutex send_mu_;
  std::condition_variable send_free_;
  bool sending_ = false;
  std::string send_buf_;
};

}  // namespace

std::unique_ptr<Transport> line_transport(std::unique_ptr<ByteReader> in, std::unique_ptr<ByteWriter> out,
                                          std::size_t max_message) {
  return std::make_unique<LineTransport>(std::move(in), std::move(out), max_message);
}

}  // namespace nuvex::jsonrpc
