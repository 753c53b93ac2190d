#include "cli/session/cancellable_stdin.hpp"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>


namespace nuvex::cli::cancellable_stdin {
namespace {

constexpr int kPollMs = 50;
constexpr std::size_t kReadChunk = 4096;

std::mutex& input_lock() {
  static std::mutex lock;
  return lock;
}

base::Error os_error(int err) {
  std::error_code code(err, std::system_category());
  return base::Error::of(code, code.message() + " (os error " + std::to_string(err) + ")");
}

base::Error interrupted_error() {
  return base::Error::of(std::make_error_code(std::errc::interrupted), "operation interrupted");
}

}  // namespace

bool is_interrupted(const base::Error& error) {
  const auto* code = error.find<std::error_code>();
  return code && *code == std::errc::interrupted;
}

base::Result<Input> Input::open(base::CancellationToken token, int fd) {
  std::unique_lock lock(input_lock());
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0) return std::unexpected(os_error(errno));
  if (::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return std::unexpected(os_error(errno));
  return Input(std::move(lock), std::move(token), fd, flags);
}

Input::Input(std::unique_lock<std::mutex> lock, base::CancellationToken token, int fd, int saved_flags)
    : lock_(std::move(lock)), token_(std::move(token)), fd_(fd), saved_flags_(saved_flags) {}

Input::Input(Input&& other) noexcept
    : lock_(std::move(other.lock_)),
      token_(other.token_),
      fd_(other.fd_),
      saved_flags_(std::exchange(other.saved_flags_, std::nullopt)),
      buffer_(std::move(other.buffer_)),
      position_(std::exchange(other.position_, 0)) {}

Input::~Input() {
  // Restored before the lock goes, so the next reader saves the original.
  if (saved_flags_) (void)::fcntl(fd_, F_SETFL, *saved_flags_);
}

base::Result<std::string_view> Input::fill_buf() {
  while (position_ >= buffer_.size()) {
    if (token_.is_cancelled()) return std::unexpected(interrupted_error());
    buffer_.resize(kReadChunk);
    position_ = 0;
    ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n >= 0) {
      buffer_.resize(static_cast<std::size_t>(n));
      if (n == 0) return std::string_view();
      break;
    }
    int err = errno;
    buffer_.clear();
    if (err == EINTR) continue;
    if (err != EAGAIN && err != EWOULDBLOCK) return std::unexpected(os_error(err));
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) < 0 && errno != EINTR) return std::unexpected(os_error(errno));
  }
  return std::string_view(buffer_).substr(position_);
}

void Input::consume(std::size_t count) { position_ = std::min(buffer_.size(), position_ + count); }

base::Result<std::string> Input::read_line() { return read_line(SIZE_MAX); }

base::Result<std::string> Input::read_line(std::size_t limit) {
  std::string line;
  while (line.size() < limit) {
    std::string_view available = NUVEX_TRY(fill_buf());
    if (available.empty()) return line;
    available = available.substr(0, limit - line.size());
    auto newline = available.find('\n');
    std::size_t take = newline == std::string_view::npos ? available.size() : newline + 1;
    line.append(available.substr(0, take));
    consume(take);
    if (newline != std::string_view::npos) return line;
  }
  return line;
}

}  // namespace nuvex::cli::cancellable_stdin
