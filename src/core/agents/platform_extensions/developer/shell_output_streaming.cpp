#include "core/agents/platform_extensions/developer/shell_output_streaming.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/deadline.hpp"
#include "base/utf8.hpp"

namespace nuvex::agents::platform_extensions::developer {

namespace {

using base::Clock;

constexpr std::size_t kReadSize = 65536;

// "Bad file descriptor (os error 9)", as the process kit words it.
std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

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

// One pipe being read: the bytes of the line not handed on yet.
struct PipeReader {
  base::Fd fd;
  ShellOutputStream stream;
  std::string pending{};
  // A piece of the current line went out already.
  bool in_line = false;

  void emit(std::string_view bytes, bool ends_line, const std::function<void(const LinePiece&)>& deliver) {
    const LinePiece piece{stream, {}, !in_line, ends_line};
    if (base::is_valid_utf8(bytes)) {
      LinePiece p = piece;
      p.text = bytes;
      deliver(p);
    } else {
      const std::string repaired = base::to_valid_utf8(bytes);
      LinePiece p = piece;
      p.text = repaired;
      deliver(p);
    }
    in_line = !ends_line;
  }

  // Splits freshly read bytes into lines.
  void take(std::string_view chunk, const std::function<void(const LinePiece&)>& deliver) {
    for (;;) {
      const std::size_t nl = chunk.find('\n');
      if (nl == std::string_view::npos) break;
      if (pending.empty()) {
        emit(chunk.substr(0, nl), true, deliver);
      } else {
        pending.append(chunk.substr(0, nl));
        emit(pending, true, deliver);
        pending.clear();
      }
      chunk.remove_prefix(nl + 1);
    }
    pending.append(chunk);
    if (pending.size() >= kMaxLinePiece) {
      const std::size_t end = piece_end(pending);
      emit(std::string_view(pending).substr(0, end), false, deliver);
      pending.erase(0, end);
    }
  }

  // The last line, when the output did not end with a newline.
  void finish(const std::function<void(const LinePiece&)>& deliver) {
    if (!pending.empty() || in_line) emit(pending, true, deliver);
    pending.clear();
  }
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

base::Result<void> collect_tagged_lines(base::Fd stdout_pipe, base::Fd stderr_pipe, const LinePieceSink& sink,
                                        std::optional<ToolCallNotificationEmitter> emitter, int stop_fd) {
  std::optional<ShellOutputBatcher> batcher;
  if (emitter) batcher.emplace(std::move(*emitter));

  bool restart_tick = false;
  const std::function<void(const LinePiece&)> deliver = [&](const LinePiece& piece) {
    if (batcher && batcher->push_piece(piece)) restart_tick = true;
    sink(piece);
  };
  auto flush = [&] {
    if (batcher) batcher->flush();
  };

  std::array<PipeReader, 2> pipes{PipeReader{std::move(stdout_pipe), ShellOutputStream::Stdout},
                                  PipeReader{std::move(stderr_pipe), ShellOutputStream::Stderr}};
  std::string buffer(kReadSize, '\0');
  Clock::time_point next_tick = Clock::now() + kStreamTick;
  std::size_t first = 0;

  for (;;) {
    const bool out_open = pipes[0].fd.valid();
    const bool err_open = pipes[1].fd.valid();
    if (!out_open && !err_open) break;

    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    std::array<int, 2> slot{-1, -1};
    for (std::size_t i = 0; i < 2; ++i) {
      if (!pipes[i].fd.valid()) continue;
      slot[i] = static_cast<int>(n);
      fds[n++] = {pipes[i].fd.get(), POLLIN, 0};
    }
    const int stop_slot = stop_fd >= 0 ? static_cast<int>(n) : -1;
    if (stop_fd >= 0) fds[n++] = {stop_fd, POLLIN, 0};

    const int timeout = batcher ? poll_timeout_ms(next_tick) : -1;
    const int ready = ::poll(fds.data(), n, timeout);
    if (ready < 0 && errno != EINTR) {
      const int err = errno;
      flush();
      return base::fail(os_error_text(err));
    }
    if (stop_slot >= 0 && fds[static_cast<std::size_t>(stop_slot)].revents != 0) return {};

    // When both have data, which goes first alternates from one round to the next.
    for (std::size_t k = 0; k < 2 && ready > 0; ++k) {
      const std::size_t i = (first + k) % 2;
      if (slot[i] < 0 || fds[static_cast<std::size_t>(slot[i])].revents == 0) continue;
      PipeReader& pipe = pipes[i];
      const ssize_t got = ::read(pipe.fd.get(), buffer.data(), buffer.size());
      if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        const int err = errno;
        flush();
        return base::fail(os_error_text(err));
      }
      if (got == 0) {
        pipe.finish(deliver);
        pipe.fd.reset();
        continue;
      }
      pipe.take(std::string_view(buffer.data(), static_cast<std::size_t>(got)), deliver);
    }
    first ^= 1;

    const Clock::time_point now = Clock::now();
    if (restart_tick) {
      next_tick = now + kStreamTick;
      restart_tick = false;
    } else if (now >= next_tick) {
      flush();
      // Missed ticks are skipped, not made up.
      while (next_tick <= now) next_tick += kStreamTick;
    }
  }
  flush();
  return {};
}

}  // namespace nuvex::agents::platform_extensions::developer
