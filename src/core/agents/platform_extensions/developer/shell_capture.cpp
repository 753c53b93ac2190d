#include "core/agents/platform_extensions/developer/shell_capture.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

namespace nuvex::agents::platform_extensions::developer {

namespace {

constexpr std::size_t kFileBufferBytes = 65536;

std::string os_reason(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string truncation_notice(const TruncationInfo& info) {
  return fmt::format(
      "[{} {} {}. Read it with shell commands like `head`, `tail`, or `sed -n '100,200p'` up to {} lines at a time.]",
      info.message,
      info.file_capped ? fmt::format("First {} bytes of the output saved to", kMaxOverflowFileBytes)
                       : std::string("Full output saved to"),
      info.path.string(), kMaxLines);
}

CapturedText::CapturedText(std::filesystem::path dir, std::string temp_prefix)
    : dir_(std::move(dir)), temp_prefix_(std::move(temp_prefix)) {}

CapturedText::~CapturedText() {
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
}

void CapturedText::add(std::string_view piece, bool starts_line) {
  const std::string_view separator = starts_line && lines_ > 0 ? "\n" : "";
  if (starts_line) ++lines_;
  bytes_ += separator.size() + piece.size();
  append_tail(separator, false);
  append_tail(piece, starts_line);
  if (spilled_) {
    write_out(separator);
    write_out(piece);
    return;
  }
  whole_.append(separator);
  whole_.append(piece);
  if (lines_ > kMaxLines || bytes_ > kMaxBytes) spill();
}

void CapturedText::append_tail(std::string_view bytes, bool starts_line) {
  if (starts_line) {
    line_starts_.push_back(tail_base_ + tail_.size());
    if (line_starts_.size() > kTailLines) line_starts_.pop_front();
  }
  tail_.append(bytes);
  if (line_starts_.empty()) return;
  // Bytes before the kept part can never come back into it; they are dropped
  // in batches so that each byte is moved only a few times.
  const std::size_t total = tail_base_ + tail_.size();
  const std::size_t keep_from = std::max(line_starts_.front(), total > kTailBytes ? total - kTailBytes : 0);
  if (keep_from - tail_base_ > 2 * kTailBytes) {
    tail_.erase(0, keep_from - tail_base_);
    tail_base_ = keep_from;
  }
}

std::string CapturedText::tail() const {
  if (line_starts_.empty()) return {};
  const std::size_t total = tail_base_ + tail_.size();
  const std::size_t first_line = line_starts_.front();
  const std::size_t keep_from = std::max(first_line, total > kTailBytes ? total - kTailBytes : 0);
  std::size_t begin = keep_from - tail_base_;
  // Cut inside the first kept line: start at the next character.
  if (keep_from > first_line)
    while (begin < tail_.size() && is_continuation(tail_[begin])) ++begin;
  return tail_.substr(begin);
}

void CapturedText::spill() {
  spilled_ = true;
  std::string pattern = (dir_ / (temp_prefix_ + "XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
  if (fd < 0) {
    file_error_ = os_reason(errno);
  } else {
    file_.reset(fd);
    temp_path_ = buffer.data();
  }
  write_out(whole_);
  whole_.clear();
  whole_.shrink_to_fit();
}

void CapturedText::write_out(std::string_view bytes) {
  if (file_error_ || file_capped_ || bytes.empty()) return;
  const std::size_t room = kMaxOverflowFileBytes - file_bytes_;
  if (bytes.size() > room) {
    bytes = bytes.substr(0, room);
    file_capped_ = true;
  }
  file_bytes_ += bytes.size();
  file_buffer_.append(bytes);
  if (file_buffer_.size() >= kFileBufferBytes) flush_buffer();
}

void CapturedText::flush_buffer() {
  std::string_view rest = file_buffer_;
  while (!file_error_ && !rest.empty()) {
    const ssize_t n = ::write(file_.get(), rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      file_error_ = os_reason(errno);
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  file_buffer_.clear();
}

std::expected<CutText, std::string> CapturedText::finish(const std::string& name) {
  if (!spilled_) return CutText{std::move(whole_)};
  flush_buffer();
  if (file_error_) return std::unexpected("Failed to write output buffer: " + *file_error_);
  const std::filesystem::path path = dir_ / name;
  std::error_code ec;
  std::filesystem::rename(temp_path_, path, ec);
  if (ec) return std::unexpected("Failed to write output buffer: " + os_reason(ec.value()));
  temp_path_.clear();
  file_.reset();
  std::string message =
      lines_ > kMaxLines ? fmt::format("Output exceeded {} line limit ({} lines total).", kMaxLines, lines_)
                         : fmt::format("Output exceeded {} byte limit ({} bytes total).", kMaxBytes, bytes_);
  return CutText{tail(), TruncationInfo{path, std::move(message), file_capped_}};
}

}  // namespace nuvex::agents::platform_extensions::developer
