#pragma once

// Cuts a streamed reply body into lines for the event-stream decoders.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/stream.hpp"

namespace nuvex::formats {

// A line is a view into the buffered chunk, valid until the next call; only
// the unfinished tail of a chunk is kept across chunks, so every byte is
// scanned once and copied at most once. Lines end in "\n" or "\r\n"; a last
// line without a terminator still counts.
//
// A line longer than `max_line` bytes (terminator not counted) is a read
// error, "line longer than N bytes": a sender that never ends a line would
// otherwise grow the buffer without bound.
class BodyLines {
 public:
  using Body = base::Stream<base::Result<std::string>>;

  static constexpr std::size_t kMaxLine = 16 * 1024 * 1024;

  // With `whole_lines`, every item of `body` is one line already (a reader
  // that splits lines itself), an empty one included.
  explicit BodyLines(Body body, bool whole_lines = false) : body_(std::move(body)), whole_lines_(whole_lines) {}

  BodyLines(Body body, std::size_t max_line)
      : body_(std::move(body)), whole_lines_(false), max_line_(max_line) {}

  // The next line without its terminator, or a read error (after which the
  // body counts as ended). Nothing at the end, or when `token` was cancelled
  // while waiting: the caller tells the two apart by its token.
  std::optional<base::Result<std::string_view>> next(const base::CancellationToken& token);

 private:
  std::optional<base::Result<std::string_view>> take_line(std::size_t end, std::size_t next_start);
  std::optional<base::Result<std::string_view>> too_long();

  Body body_;
  bool whole_lines_;
  std::string buf_;
  std::size_t start_ = 0;    // where the unread text begins
  std::size_t scanned_ = 0;  // buf_[start_, scanned_) holds no line feed
  bool ended_ = false;
  std::size_t max_line_ = kMaxLine;
};

}  // namespace nuvex::formats
