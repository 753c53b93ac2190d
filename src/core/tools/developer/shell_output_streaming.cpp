#include "core/tools/developer/shell_output_streaming.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

#include "base/deadline.hpp"
#include "base/utf8.hpp"
#include "core/tools/context.hpp"

namespace nuvex::tools::developer {

namespace {

using base::Clock;

constexpr std::size_t kReadSize = kMaxLinePiece;
// A command's pipes are widened to this, so that a fast writer rarely waits
// for the collector and the collector reads in large runs.
constexpr int kPipeSize = 1 << 20;
// A read smaller than this means the writer is slower than the collector:
// it then lets output gather for a moment instead of waking for every write.
constexpr std::size_t kSmallRead = std::size_t{64} << 10;
constexpr auto kGatherPause = std::chrono::milliseconds(1);

// "Bad file descriptor (os error 9)", as the process kit words it.
std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

int poll_timeout_ms(Clock::time_point until) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
}

// Where a piece may end so that no well-formed character is cut in two: before
// an incomplete sequence at the end of `bytes`.
std::size_t piece_end(std::string_view bytes) {
  const std::size_t size = bytes.size();
  for (std::size_t back = 1; back <= 3 && back <= size; ++back) {
    const auto b = static_cast<unsigned char>(bytes[size - back]);
    if (b < 0x80) return size;
    if (b >= 0xC0) {
      const std::size_t need = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
      return need > back ? size - back : size;
    }
  }
  return size;
}

// The length of the ASCII run at the start of `bytes`, eight bytes at a time.
std::size_t ascii_prefix(std::string_view bytes) {
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    if ((word & 0x8080808080808080ULL) != 0) break;
  }
  while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) ++i;
  return i;
}

// One pipe being read: the bytes of the line not handed on yet.
struct PipeReader {
  base::Fd fd;
  ShellOutputStream stream;
  std::string pending{};
  // A piece of the current line went out already.
  bool in_line = false;
};

// Hands runs of output to the sink and, line by line, to the batcher.
class Delivery {
 public:
  Delivery(const OutputSink& sink, ShellOutputBatcher* batcher) : sink_(sink), batcher_(batcher) {}

  // Whether a notification went out since the last call.
  bool take_sent() { return std::exchange(sent_, false); }

  // Splits freshly read bytes: whole lines go on at once, the rest waits
  // for its newline unless it has grown too long.
  void take(PipeReader& pipe, std::string_view chunk) {
    if (!pipe.pending.empty()) {
      const std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) {
        pipe.pending.append(chunk);
        emit_long_piece(pipe);
        return;
      }
      pipe.pending.append(chunk.substr(0, nl + 1));
      emit(pipe, pipe.pending);
      pipe.pending.clear();
      chunk.remove_prefix(nl + 1);
    }
    const std::size_t last = chunk.rfind('\n');
    if (last != std::string_view::npos) {
      emit(pipe, chunk.substr(0, last + 1));
      chunk.remove_prefix(last + 1);
    }
    pipe.pending.append(chunk);
    emit_long_piece(pipe);
  }

  // The last line, when the output did not end with a newline.
  void finish(PipeReader& pipe) {
    if (pipe.pending.empty() && !pipe.in_line) return;
    pipe.pending.push_back('\n');
    emit(pipe, pipe.pending);
    pipe.pending.clear();
  }

 private:
  void emit_long_piece(PipeReader& pipe) {
    if (pipe.pending.size() < kMaxLinePiece) return;
    const std::size_t end = piece_end(pipe.pending);
    emit(pipe, std::string_view(pipe.pending).substr(0, end));
    pipe.pending.erase(0, end);
  }

  void emit(PipeReader& pipe, std::string_view bytes) {
    const std::size_t ascii = ascii_prefix(bytes);
    if (ascii == bytes.size() || base::is_valid_utf8(bytes.substr(ascii))) {
      hand_on(pipe, bytes);
    } else {
      // A newline never sits inside an ill-formed sequence, so repairing the
      // run repairs each line.
      const std::string repaired = base::to_valid_utf8(bytes);
      hand_on(pipe, repaired);
    }
  }

  void hand_on(PipeReader& pipe, std::string_view text) {
    if (batcher_ != nullptr && !batcher_->truncated()) feed_batcher(pipe, text);
    sink_(pipe.stream, text);
    pipe.in_line = !text.ends_with('\n');
  }

  void feed_batcher(const PipeReader& pipe, std::string_view text) {
    bool starts = !pipe.in_line;
    while (!text.empty() && !batcher_->truncated()) {
      const std::size_t nl = text.find('\n');
      const bool ends = nl != std::string_view::npos;
      const std::string_view line = ends ? text.substr(0, nl) : text;
      if (batcher_->push_piece({pipe.stream, line, starts, ends})) sent_ = true;
      text.remove_prefix(ends ? nl + 1 : text.size());
      starts = true;
    }
  }

  const OutputSink& sink_;
  ShellOutputBatcher* batcher_;
  bool sent_ = false;
};

}  // namespace

bool ShellOutputBatcher::push_line(ShellOutputStream stream, std::string_view line) {
  if (truncated_) return false;
  if (line.ends_with('\r')) line.remove_suffix(1);
  const std::size_t size = line.size() + 1;
  if (accepted_bytes_ + size > kStreamCapBytes) return truncate();
  pending_bytes_ += size;
  accepted_bytes_ += size;
  if (!pending_.empty() && pending_.back().stream == stream) {
    auto& output = pending_.back().output;
    output.append(line);
    output.push_back('\n');
  } else {
    std::string output;
    output.reserve(size);
    output.append(line);
    output.push_back('\n');
    pending_.push_back({stream, std::move(output)});
  }
  if (first_send_done_ && pending_bytes_ < kStreamBatchBytes) return false;
  first_send_done_ = true;
  flush();
  return true;
}

bool ShellOutputBatcher::push_piece(const LinePiece& piece) {
  if (truncated_) return false;
  if (piece.starts_line && piece.ends_line) return push_line(piece.stream, piece.text);
  if (piece.starts_line) partial_.clear();
  partial_.append(piece.text);
  // Even without a closing carriage return the line would pass the cap.
  if (accepted_bytes_ + partial_.size() > kStreamCapBytes) {
    partial_.clear();
    partial_.shrink_to_fit();
    return truncate();
  }
  if (!piece.ends_line) return false;
  const bool sent = push_line(piece.stream, partial_);
  partial_.clear();
  return sent;
}

bool ShellOutputBatcher::truncate() {
  flush();
  truncated_ = true;
  send({}, true);
  return true;
}

void ShellOutputBatcher::flush() {
  if (pending_.empty()) return;
  pending_bytes_ = 0;
  send(std::exchange(pending_, {}), false);
}

void ShellOutputBatcher::send(std::vector<ShellOutputNotificationChunk> chunks, bool truncated) {
  ++sequence_;
  ShellOutputNotificationParams params{sequence_, std::move(chunks), truncated};
  mcp::ServerNotification notification{std::string(kShellOutputMethod), to_json(params)};
  // A full or closed channel drops it; the sequence number stays spent.
  [[maybe_unused]] auto offered = emitter_.try_send(std::move(notification));
}

base::Result<void> collect_tagged_lines(base::Fd stdout_pipe, base::Fd stderr_pipe, const OutputSink& sink,
                                        std::optional<ToolCallNotificationEmitter> emitter, int stop_fd) {
  std::optional<ShellOutputBatcher> batcher;
  if (emitter) batcher.emplace(std::move(*emitter));
  Delivery delivery(sink, batcher ? &*batcher : nullptr);
  auto flush = [&] {
    if (batcher) batcher->flush();
  };

  std::array<PipeReader, 2> pipes{PipeReader{std::move(stdout_pipe), ShellOutputStream::Stdout},
                                  PipeReader{std::move(stderr_pipe), ShellOutputStream::Stderr}};
  // Where the system refuses, the pipe keeps its size.
  for (const auto& pipe : pipes)
    if (pipe.fd.valid()) ::fcntl(pipe.fd.get(), F_SETPIPE_SZ, kPipeSize);
  std::string buffer(kReadSize, '\0');
  Clock::time_point next_tick = Clock::now() + kStreamTick;
  std::size_t first = 0;

  for (;;) {
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    std::array<int, 2> slot{-1, -1};
    for (std::size_t i = 0; i < 2; ++i) {
      if (!pipes[i].fd.valid()) continue;
      slot[i] = static_cast<int>(n);
      fds[n++] = {pipes[i].fd.get(), POLLIN, 0};
    }
    if (n == 0) break;
    const int stop_slot = stop_fd >= 0 ? static_cast<int>(n) : -1;
    if (stop_fd >= 0) fds[n++] = {stop_fd, POLLIN, 0};

    const int timeout = batcher && !batcher->truncated() ? poll_timeout_ms(next_tick) : -1;
    const int ready = ::poll(fds.data(), n, timeout);
    if (ready < 0 && errno != EINTR) {
      const int err = errno;
      flush();
      return base::fail(os_error_text(err));
    }
    // An aborted collector sends nothing more.
    if (stop_slot >= 0 && fds[static_cast<std::size_t>(stop_slot)].revents != 0) return {};

    // When both have data, which goes first alternates from one round to the next.
    bool large = false;
    // Only a writer that is still there can add to what it wrote: a round
    // that met only ends, or data from a pipe whose writer has hung up,
    // has nothing to wait for.
    bool writer_may_add = false;
    for (std::size_t k = 0; k < 2 && ready > 0; ++k) {
      const std::size_t i = (first + k) % 2;
      if (slot[i] < 0) continue;
      const short revents = fds[static_cast<std::size_t>(slot[i])].revents;
      if (revents == 0) continue;
      PipeReader& pipe = pipes[i];
      const ssize_t got = ::read(pipe.fd.get(), buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        const int err = errno;
        flush();
        return base::fail(os_error_text(err));
      }
      if (got == 0) {
        delivery.finish(pipe);
        pipe.fd.reset();
        continue;
      }
      delivery.take(pipe, std::string_view(buffer.data(), static_cast<std::size_t>(got)));
      large = large || static_cast<std::size_t>(got) >= kSmallRead;
      writer_may_add = writer_may_add || (revents & POLLHUP) == 0;
    }
    first ^= 1;
    if (!large && writer_may_add) std::this_thread::sleep_for(kGatherPause);

    if (!batcher) continue;
    const Clock::time_point now = Clock::now();
    if (delivery.take_sent()) {
      next_tick = now + kStreamTick;
    } else if (now >= next_tick) {
      flush();
      // Missed ticks are skipped, not made up.
      while (next_tick <= now) next_tick += kStreamTick;
    }
  }
  flush();
  return {};
}

}  // namespace nuvex::tools::developer
