#include "provider_types/formats/body_lines.hpp"

#include <cstring>

#include <fmt/format.h>

namespace nuvex::formats {

std::optional<base::Result<std::string_view>> BodyLines::next(const base::CancellationToken& token) {
  if (whole_lines_) {
    if (ended_) return std::nullopt;
    auto item = body_.next(token);
    if (!item) {
      if (!token.is_cancelled()) ended_ = true;
      return std::nullopt;
    }
    if (!*item) {
      ended_ = true;
      return std::unexpected(std::move(*item).error());
    }
    buf_ = std::move(**item);
    std::string_view line(buf_);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > max_line_) return too_long();
    return line;
  }
  for (;;) {
    if (const void* nl = std::memchr(buf_.data() + scanned_, '\n', buf_.size() - scanned_)) {
      const auto end = static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data());
      return take_line(end, end + 1);
    }
    scanned_ = buf_.size();
    if (scanned_ - start_ > max_line_ + 1) return too_long();
    if (ended_) {
      if (start_ == buf_.size()) return std::nullopt;
      return take_line(buf_.size(), buf_.size());
    }
    auto chunk = body_.next(token);
    if (!chunk) {
      if (token.is_cancelled()) return std::nullopt;
      ended_ = true;
      continue;
    }
    if (!*chunk) {
      ended_ = true;
      buf_.clear();
      start_ = scanned_ = 0;
      return std::unexpected(std::move(*chunk).error());
    }
    if (start_ == buf_.size()) {
      buf_ = std::move(**chunk);
    } else {
      // Only the unfinished line moves; it is short next to a chunk.
      buf_.erase(0, start_);
      buf_ += **chunk;
    }
    scanned_ -= start_;
    start_ = 0;
  }
}

std::optional<base::Result<std::string_view>> BodyLines::take_line(std::size_t end, std::size_t next_start) {
  std::string_view line(buf_.data() + start_, end - start_);
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() > max_line_) return too_long();
  start_ = scanned_ = next_start;
  return line;
}

std::optional<base::Result<std::string_view>> BodyLines::too_long() {
  ended_ = true;
  buf_.clear();
  buf_.shrink_to_fit();
  start_ = scanned_ = 0;
  return std::unexpected(base::Error(fmt::format("line longer than {} bytes", max_line_)));
}

}  // namespace nuvex::formats
