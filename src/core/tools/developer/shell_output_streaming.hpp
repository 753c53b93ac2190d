#pragma once

// Reading a running shell command's output. One collector thread per command
// polls both pipes and hands what they give on twice: to the shell tool's
// capture, in runs of whole lines (a line without end in pieces, so that it
// costs bounded memory), and, when the call has a notification emitter, line
// by line to a batcher that streams the lines to the front end as
// "nuvex/developer_shell_output" notifications.
//
// The batcher sends a command's first line at once, then gathers lines until
// 16 KiB are pending or the next 150 ms tick, and stops streaming for good
// once 256 KiB have been streamed. It never waits on the emitter: a full or
// closed channel drops the notification, and the sequence number is spent
// anyway so a reader sees the gap.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "core/agents/tool_call_context.hpp"
#include "core/tools/context.hpp"
#include "core/tools/developer/shell_output_notification.hpp"

namespace nuvex::tools::developer {

inline constexpr std::chrono::milliseconds kStreamTick{150};
inline constexpr std::size_t kStreamBatchBytes = 16384;
inline constexpr std::size_t kStreamCapBytes = 262144;
// A line longer than this reaches the capture in pieces of less than twice
// this (the collector reads this much at a time).
inline constexpr std::size_t kMaxLinePiece = std::size_t{256} << 10;

// A run of one line's text for the batcher (no newline; a carriage return
// before it kept). A short line is one piece that starts and ends it.
struct LinePiece {
  ShellOutputStream stream;
  std::string_view text;
  bool starts_line;
  bool ends_line;
};

// Receives one stream's output in arrival order: valid UTF-8 (invalid input
// replaced by U+FFFD, per line) made of whole lines, each ending in "\n"
// (a last line without one gets it at the end of the stream), except that a
// run may end in a piece of a line longer than `kMaxLinePiece` whose rest
// comes in the stream's next runs.
using OutputSink = std::function<void(ShellOutputStream stream, std::string_view lines)>;

class ShellOutputBatcher {
 public:
  explicit ShellOutputBatcher(ToolCallNotificationEmitter emitter) : emitter_(std::move(emitter)) {}

  // Adds one whole line (a carriage return at its end is left out). True
  // when the call sent a notification, or the final truncated one.
  bool push_line(ShellOutputStream stream, std::string_view line);
  // The same for a piece of a line; the line is pushed when its last piece
  // arrives. A line that cannot fit under the cap any more ends the
  // streaming at once.
  bool push_piece(const LinePiece& piece);
  // Sends the pending lines, if any.
  void flush();

  // The sequence number of the last notification built.
  std::uint64_t sequence() const { return sequence_; }
  bool truncated() const { return truncated_; }

 private:
  void send(std::vector<ShellOutputNotificationChunk> chunks, bool truncated);
  bool truncate();

  ToolCallNotificationEmitter emitter_;
  std::vector<ShellOutputNotificationChunk> pending_;
  std::uint64_t sequence_ = 0;
  std::size_t pending_bytes_ = 0;
  std::size_t accepted_bytes_ = 0;
  bool first_send_done_ = false;
  bool truncated_ = false;
  // The line whose pieces are still arriving.
  std::string partial_;
};

// Reads both pipes to their end, handing their output to `sink` in arrival
// order (when both pipes have data, which is read first alternates) and,
// with an emitter, to a batcher flushed on every tick and at the end.
// Returns at the end of both pipes, with the first read error (after one
// flush), or as soon as `stop_fd` becomes readable (then without sending
// anything more). `stop_fd` may be -1.
base::Result<void> collect_tagged_lines(base::Fd stdout_pipe, base::Fd stderr_pipe, const OutputSink& sink,
                                        std::optional<ToolCallNotificationEmitter> emitter, int stop_fd = -1);

}  // namespace nuvex::tools::developer
