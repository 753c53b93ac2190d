#include "base/file.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include <fmt/format.h>


namespace nuvex::base {
namespace {

namespace fs = std::filesystem;

std::error_code os_code(int err) { return {err, std::generic_category()}; }

Error path_error(std::string_view verb, const fs::path& path, std::error_code code) {
  return Error::of(code, fmt::format("Failed to {} {}: {}", verb, quoted_path(path), code.message()));
}

// The descriptor, or -1 with errno set.
int open_cloexec(const fs::path& path, int flags, mode_t mode) {
  if (path.native().find('\0') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  std::uint32_t cp = 0;
  if (b0 < 0x80) return 1;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2;
    cp = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3;
    cp = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  static constexpr std::array<std::uint32_t, 5> min_for_len{0, 0, 0x80, 0x800, 0x10000};
  if (cp < min_for_len[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Removes a temporary file unless it was renamed into place.
class TemporaryFileGuard {
 public:
  explicit TemporaryFileGuard(fs::path path) : path_(std::move(path)) {}
  TemporaryFileGuard(const TemporaryFileGuard&) = delete;
  TemporaryFileGuard& operator=(const TemporaryFileGuard&) = delete;
  ~TemporaryFileGuard() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  void dismiss() { path_.clear(); }

 private:
  fs::path path_;
};

// Makes the rename itself durable. The new content is already what every
// reader sees, so a failure here (some file systems cannot sync a folder) is
// no reason to report the write as failed.
void sync_folder(const fs::path& dir) {
  const Fd fd(open_cloexec(dir, O_RDONLY | O_DIRECTORY, 0));
  if (fd.valid()) (void)::fsync(fd.get());
}

}  // namespace

std::error_code file_error_code(const Error& error) {
  const auto* code = error.find<std::error_code>();
  return code ? *code : std::make_error_code(std::errc::io_error);
}

std::string debug_quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    const char c = s[i];
    if (len > 1) {
      out.append(s.substr(i, len));
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\0') {
      out += "\\0";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
    } else {
      out.push_back(c);
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

Result<Fd> open_file(const fs::path& path, int flags, mode_t mode) {
  Fd fd(open_cloexec(path, flags, mode));
  if (!fd.valid()) return std::unexpected(path_error("open", path, os_code(errno)));
  return fd;
}

Result<Fd> open_regular_file(const fs::path& path) {
  auto fd = NUVEX_TRY(open_file(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(path_error("open", path, os_code(errno)));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(Error::of(std::make_error_code(std::errc::invalid_argument),
                                     fmt::format("Failed to open {}: not a regular file", quoted_path(path))));
  return fd;
}

Result<std::string> read_to_end(int fd, std::size_t limit) {
  std::string out;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(std::min(static_cast<std::size_t>(st.st_size), limit));
  std::array<char, 64 * 1024> buf{};
  while (out.size() < limit) {
    const std::size_t want = std::min(buf.size(), limit - out.size());
    const ssize_t n = ::read(fd, buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code code = os_code(errno);
      return std::unexpected(Error::of(code, code.message()));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> read_file(const fs::path& path) {
  const Fd fd(open_cloexec(path, O_RDONLY, 0));
  if (!fd.valid()) return std::unexpected(path_error("read", path, os_code(errno)));
  auto bytes = read_to_end(fd.get());
  if (!bytes) return std::unexpected(path_error("read", path, file_error_code(bytes.error())));
  return bytes;
}

Result<std::string> read_to_end_within(int fd, std::size_t max_bytes) {
  const auto too_large = [&] {
    const std::error_code code = std::make_error_code(std::errc::file_too_large);
    return std::unexpected(Error::of(code, fmt::format("more than {} bytes", max_bytes)));
  };
  const auto failed = [] {
    const std::error_code code = os_code(errno);
    return std::unexpected(Error::of(code, code.message()));
  };
  std::string out;
  if (struct stat st {}; ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    const auto rest = static_cast<std::uint64_t>(st.st_size - std::clamp<off_t>(at, 0, st.st_size));
    if (rest > max_bytes) return too_large();
    out.reserve(static_cast<std::size_t>(rest));
  }
  std::array<char, 64 * 1024> buf{};
  while (out.size() < max_bytes) {
    const ssize_t n = ::read(fd, buf.data(), std::min(buf.size(), max_bytes - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed();
    }
    if (n == 0) return out;
    // A stream that runs past its first megabyte gets the whole bound at
    // once: pages never written cost no memory, and no doubling copies the
    // text again or grows it past the bound.
    if (out.size() + static_cast<std::size_t>(n) > out.capacity() && out.size() >= (std::size_t{1} << 20))
      out.reserve(max_bytes);
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  // Full to the bound: one byte more, read aside, tells whether there is more.
  char extra = 0;
  while (true) {
    const ssize_t n = ::read(fd, &extra, 1);
    if (n == 0) return out;
    if (n > 0) return too_large();
    if (errno != EINTR) return failed();
  }
}

Result<std::string> read_file_within(const fs::path& path, std::size_t max_bytes) {
  const Fd fd(open_cloexec(path, O_RDONLY, 0));
  if (!fd.valid()) return std::unexpected(path_error("read", path, os_code(errno)));
  auto bytes = read_to_end_within(fd.get(), max_bytes);
  if (!bytes)
    return std::unexpected(Error::of(file_error_code(bytes.error()),
                                     fmt::format("Failed to read {}: {}", quoted_path(path), bytes.error().message())));
  return bytes;
}

bool is_too_large(const Error& error) {
  const auto* code = error.find<std::error_code>();
  return code && *code == std::errc::file_too_large;
}

namespace {

// Fills the new temporary file and renames it over `path`; the guard removes
// it on every failure.
Result<void> replace_with(const fs::path& path, Fd fd, const fs::path& temporary, std::string_view bytes,
                          FileMode mode) {
  const auto failed = [&](int err) { return std::unexpected(path_error("write", path, os_code(err))); };
  TemporaryFileGuard guard(temporary);
  // The umask filters the creation mode; an owner-only file must end up
  // exactly 0600 whatever it is, and a program exactly 0755.
  if (mode == FileMode::OwnerOnly && ::fchmod(fd.get(), 0600) != 0) return failed(errno);
  if (mode == FileMode::Executable && ::fchmod(fd.get(), 0755) != 0) return failed(errno);
  if (struct stat old{}; mode == FileMode::KeepExisting && ::stat(path.c_str(), &old) == 0 &&
                         ::fchmod(fd.get(), old.st_mode & 07777) != 0)
    return failed(errno);
  if (const int err = write_all(fd.get(), bytes); err != 0) return failed(err);
  if (::fsync(fd.get()) != 0) return failed(errno);
  if (auto closed = fd.close(); !closed) return failed(file_error_code(closed.error()).value());
  if (::rename(temporary.c_str(), path.c_str()) != 0) return failed(errno);
  guard.dismiss();
  const fs::path parent = path.parent_path();
  sync_folder(parent.empty() ? fs::path(".") : parent);
  return {};
}

mode_t creation_mode(FileMode mode) {
  if (mode == FileMode::OwnerOnly) return 0600;
  return mode == FileMode::Executable ? 0755 : 0666;
}

}  // namespace

Result<void> write_file_atomically_through(const fs::path& path, const fs::path& temporary, std::string_view bytes,
                                           FileMode mode) {
  Fd fd(open_cloexec(temporary, O_WRONLY | O_CREAT | O_EXCL, creation_mode(mode)));
  if (!fd.valid()) return std::unexpected(path_error("write", temporary, os_code(errno)));
  return replace_with(path, std::move(fd), temporary, bytes, mode);
}

Result<void> write_file_in_place(const fs::path& path, std::string_view bytes) {
  const auto failed = [&](int err) { return std::unexpected(path_error("write", path, os_code(err))); };
  Fd fd(open_cloexec(path, O_WRONLY | O_TRUNC, 0));
  if (!fd.valid()) return failed(errno);
  if (const int err = write_all(fd.get(), bytes); err != 0) return failed(err);
  if (::fsync(fd.get()) != 0) return failed(errno);
  if (auto closed = fd.close(); !closed) return failed(file_error_code(closed.error()).value());
  return {};
}

std::string FileLockError::display() const {
  if (kind == Kind::Open) return fmt::format("Failed to open lock file {}: {}", quoted_path(path), code.message());
  return fmt::format("Failed to lock {}: {}", quoted_path(path), code.message());
}

Expected<FileLock, FileLockError> FileLock::acquire(const fs::path& path) {
  Fd fd(open_cloexec(path, O_RDWR | O_CREAT, 0666));
  if (!fd.valid()) return std::unexpected(FileLockError{FileLockError::Kind::Open, path, os_code(errno)});
  while (::flock(fd.get(), LOCK_EX) != 0)
    if (errno != EINTR) return std::unexpected(FileLockError{FileLockError::Kind::Lock, path, os_code(errno)});
  return FileLock(std::move(fd));
}

}  // namespace nuvex::base
