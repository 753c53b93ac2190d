#pragma once

// An owned file descriptor: closed when its owner goes away, so that no error
// path can leak one.

#include <string_view>
#include <utility>

#include "base/error.hpp"

namespace nuvex::base {

class Fd {
 public:
  Fd() = default;
  // Takes ownership of `fd`; a negative value (a failed open) owns nothing.
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) reset(std::exchange(other.fd_, -1));
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // Gives up ownership without closing.
  [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and takes `fd` in its place.
  void reset(int fd = -1) noexcept;

  // Closes now, so that a failing close (some file systems report a late
  // write error only here) is seen. Owns nothing afterwards, even on failure.
  // The error carries the std::error_code.
  Result<void> close();

 private:
  int fd_ = -1;
};

// Writes every byte, resuming after EINTR and short writes: 0, or the errno
// of the failing write.
int write_all(int fd, std::string_view bytes);

}  // namespace nuvex::base
