#include "core/tools/developer/shell_capture.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

namespace nuvex::tools::developer {

namespace {

constexpr std::size_t kFileBufferBytes = 65536;

std::string os_reason(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Newlines in `bytes`, eight bytes at a time: a byte of `x` is zero exactly
// where a newline was, each zero byte sets the top bit of its byte in `t`,
// and the multiplication adds the eight bits up in the top byte.
std::size_t count_newlines(std::string_view bytes) {
  constexpr std::uint64_t kNewlines = 0x0A0A0A0A0A0A0A0AULL;
  constexpr std::uint64_t kLow7 = 0x7F7F7F7F7F7F7F7FULL;
  std::size_t count = 0;
  std::size_t i = 0;
  for (; i + 8 <= bytes.size(); i += 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, bytes.data() + i, 8);
    const std::uint64_t x = word ^ kNewlines;
    const std::uint64_t t = ~(((x & kLow7) + kLow7) | x | kLow7);
    count += static_cast<std::size_t>(((t >> 7) * 0x0101010101010101ULL) >> 56);
  }
  for (; i < bytes.size(); ++i) count += bytes[i] == '\n' ? 1 : 0;
  return count;
}

}  // namespace

base::Expected<CutText, std::string> copy_cut_text(const CutText& cut, const std::filesystem::path& dir,
                                                   const std::string& name) {
  if (!cut.truncation) return cut;
  CutText copy = cut;
  copy.truncation->path = dir / name;
  std::error_code ec;
  std::filesystem::remove(copy.truncation->path, ec);
  // The slot's files are only ever replaced by renames, so the two names
  // may share one file.
  if (::link(cut.truncation->path.c_str(), copy.truncation->path.c_str()) == 0) return copy;
  std::filesystem::copy_file(cut.truncation->path, copy.truncation->path,
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec) return std::unexpected("Failed to write output buffer: " + os_reason(ec.value()));
  return copy;
}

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

void CapturedText::add(std::string_view run) {
  if (run.empty()) return;
  const std::size_t base = added_;
  added_ += run.size();
  newlines_ += count_newlines(run);
  ends_with_newline_ = run.back() == '\n';

  // The offsets of the run's last newlines, found from its end.
  std::size_t last[kTailLines + 1];
  std::size_t found = 0;
  for (std::size_t end = run.size(); found < kTailLines + 1 && end > 0; ++found) {
    const std::size_t nl = run.rfind('\n', end - 1);
    if (nl == std::string_view::npos) break;
    last[found] = base + nl;
    end = nl;
  }
  if (found == kTailLines + 1) newline_at_.clear();
  for (std::size_t i = found; i > 0; --i) newline_at_.push_back(last[i - 1]);
  while (newline_at_.size() > kTailLines + 1) newline_at_.pop_front();
  keep_tail(run);

  if (spilled_) {
    write_out(run);
    return;
  }
  whole_.append(run);
  if (lines() > kMaxLines || bytes() > kMaxBytes) spill();
}

void CapturedText::end_line() {
  if (open_line()) add("\n");
}

void CapturedText::keep_tail(std::string_view bytes) {
  // Nothing before the last 10000 bytes of the text, nor before the line
  // after the 51st newline from the end, can be in the kept tail.
  const std::size_t by_bytes = added_ > kTailBytes + 1 ? added_ - kTailBytes - 1 : 0;
  const std::size_t by_lines = newline_at_.size() > kTailLines ? newline_at_.front() + 1 : 0;
  const std::size_t keep_from = std::max(by_bytes, by_lines);
  if (keep_from >= added_ - bytes.size()) {
    tail_.assign(bytes.substr(keep_from - (added_ - bytes.size())));
    tail_base_ = keep_from;
    return;
  }
  tail_.append(bytes);
  // Dropped in batches, so that each byte is moved only a few times.
  if (keep_from - tail_base_ > 8 * kTailBytes) {
    tail_.erase(0, keep_from - tail_base_);
    tail_base_ = keep_from;
  }
}

std::string CapturedText::tail() const {
  const std::size_t end = added_ - (open_line() ? 0 : 1);
  // The newlines inside the text, the final one left out.
  std::vector<std::size_t> inside(newline_at_.begin(), newline_at_.end());
  if (!inside.empty() && inside.back() == end) inside.pop_back();
  const std::size_t first_line =
      newlines_ - (open_line() ? 0 : 1) >= kTailLines ? inside[inside.size() - kTailLines] + 1 : 0;
  const std::size_t keep_from = std::max(first_line, end > kTailBytes ? end - kTailBytes : 0);
  std::size_t begin = keep_from - tail_base_;
  // Cut inside the first kept line: start at the next character.
  if (keep_from > first_line)
    while (begin < end - tail_base_ && is_continuation(tail_[begin])) ++begin;
  return tail_.substr(begin, end - tail_base_ - begin);
}

bool CapturedText::open_temp_file() {
  std::string pattern = (dir_ / (temp_prefix_ + "XXXXXX")).string();
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
  if (fd < 0) {
    file_error_ = os_reason(errno);
    return false;
  }
  file_.reset(fd);
  temp_path_ = buffer.data();
  return true;
}

void CapturedText::copy_from(CapturedText& other) {
  added_ = other.added_;
  newlines_ = other.newlines_;
  ends_with_newline_ = other.ends_with_newline_;
  whole_ = other.whole_;
  spilled_ = other.spilled_;
  tail_ = other.tail_;
  tail_base_ = other.tail_base_;
  newline_at_ = other.newline_at_;
  file_bytes_ = other.file_bytes_;
  newline_held_ = other.newline_held_;
  file_capped_ = other.file_capped_;
  file_error_ = other.file_error_;
  if (!spilled_ || file_error_) return;
  other.flush_buffer();
  if (other.file_error_) file_error_ = other.file_error_;
  if (file_error_ || !open_temp_file()) return;
  // The kernel copies the bytes; the other file's position stays.
  loff_t from = 0;
  std::size_t left = file_bytes_;
  while (left > 0 && !file_error_) {
    const ssize_t n = ::copy_file_range(other.file_.get(), &from, file_.get(), nullptr, left, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      file_error_ = os_reason(n < 0 ? errno : EIO);
      break;
    }
    left -= static_cast<std::size_t>(n);
  }
}

void CapturedText::spill() {
  spilled_ = true;
  open_temp_file();
  write_out(whole_);
  whole_.clear();
  whole_.shrink_to_fit();
}

void CapturedText::write_out(std::string_view bytes) {
  if (file_error_ || file_capped_ || bytes.empty()) return;
  auto put = [&](std::string_view part) {
    const std::size_t room = kMaxOverflowFileBytes - file_bytes_;
    if (part.size() > room) {
      part = part.substr(0, room);
      file_capped_ = true;
    }
    file_bytes_ += part.size();
    // Large runs go straight to the file rather than through the buffer.
    if (part.size() < kFileBufferBytes) {
      file_buffer_.append(part);
      return;
    }
    flush_buffer();
    write_fully(part);
  };
  if (newline_held_) put("\n");
  newline_held_ = bytes.back() == '\n';
  if (newline_held_) bytes.remove_suffix(1);
  put(bytes);
  if (file_buffer_.size() >= kFileBufferBytes) flush_buffer();
}

void CapturedText::write_fully(std::string_view bytes) {
  while (!file_error_ && !bytes.empty()) {
    const ssize_t n = ::write(file_.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      file_error_ = os_reason(errno);
      break;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void CapturedText::flush_buffer() {
  write_fully(file_buffer_);
  file_buffer_.clear();
}

base::Expected<CutText, std::string> CapturedText::finish(const std::string& name) {
  if (!spilled_) {
    if (ends_with_newline_) whole_.pop_back();
    return CutText{std::move(whole_)};
  }
  flush_buffer();
  if (file_error_) return std::unexpected("Failed to write output buffer: " + *file_error_);
  const std::filesystem::path path = dir_ / name;
  std::error_code ec;
  std::filesystem::rename(temp_path_, path, ec);
  if (ec) return std::unexpected("Failed to write output buffer: " + os_reason(ec.value()));
  temp_path_.clear();
  file_.reset();
  std::string message = lines() > kMaxLines
                            ? fmt::format("Output exceeded {} line limit ({} lines total).", kMaxLines, lines())
                            : fmt::format("Output exceeded {} byte limit ({} bytes total).", kMaxBytes, bytes());
  return CutText{tail(), TruncationInfo{path, std::move(message), file_capped_}};
}

}  // namespace nuvex::tools::developer
