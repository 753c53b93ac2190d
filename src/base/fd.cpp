#include "base/fd.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

namespace nuvex::base {
namespace {

// Linux releases the descriptor even when close is interrupted, and the
// number may already belong to a file another thread opened since: retrying
// could close that one. EINTR therefore counts as closed.
int close_once(int fd) {
  if (::close(fd) == 0 || errno == EINTR) return 0;
  return errno;
}

}  // namespace

void Fd::reset(int fd) noexcept {
  if (fd_ >= 0 && fd_ != fd) close_once(fd_);
  fd_ = fd;
}

Result<void> Fd::close() {
  if (fd_ < 0) return {};
  if (const int err = close_once(std::exchange(fd_, -1)); err != 0) {
    const std::error_code code(err, std::generic_category());
    return std::unexpected(Error::of(code, code.message()));
  }
  return {};
}

int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace nuvex::base
