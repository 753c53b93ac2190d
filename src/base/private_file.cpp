#include "base/private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/uuid.hpp"

namespace nuvex::base {
namespace {

namespace fs = std::filesystem;

Error io_error(int err, std::string text) {
  return Error::of(std::error_code(err, std::generic_category()), std::move(text));
}
Error io_error(int err) { return io_error(err, std::generic_category().message(err)); }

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

// Six random letters and digits for a temporary file name.
std::string random_suffix() { return uuid_v4().substr(0, 6); }

// Owns a temporary file until it is renamed into place; removes it otherwise.
class TemporaryFile {
 public:
  TemporaryFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!persisted_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  void mark_persisted() { persisted_ = true; }

 private:
  int fd_;
  fs::path path_;
  bool persisted_ = false;
};

// Opens a new file that did not exist before (never reuses another writer's).
Result<std::pair<int, fs::path>> create_temporary_file(const fs::path& dir) {
  for (;;) {
    fs::path candidate = dir / (".tmp" + random_suffix());
    const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) return std::pair{fd, std::move(candidate)};
    if (errno != EEXIST) return std::unexpected(io_error(errno));
  }
}

Result<void> write_all(const TemporaryFile& file, std::string_view contents) {
  while (!contents.empty()) {
    const ssize_t n = ::write(file.fd(), contents.data(), contents.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      return std::unexpected(
          io_error(err, fmt::format("{} at path {}", std::generic_category().message(err), quoted_path(file.path()))));
    }
    contents.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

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

Result<fs::path> private_file_target_path(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return path;
    return std::unexpected(io_error(errno));
  }
  if (!S_ISLNK(st.st_mode)) return path;

  std::error_code ec;
  const fs::path link_text = fs::read_symlink(path, ec);
  if (ec) return std::unexpected(io_error(ec.value()));
  fs::path resolved = link_text;
  if (link_text.is_relative()) {
    const fs::path parent = path.parent_path();
    resolved = (parent.empty() ? fs::path(".") : parent) / link_text;
  }

  if (::lstat(resolved.c_str(), &st) != 0) {
    if (errno == ENOENT) return resolved;
    return std::unexpected(io_error(errno));
  }
  if (S_ISLNK(st.st_mode)) {
    return std::unexpected(io_error(
        EINVAL, "Too many symlink levels (or a cycle) while resolving private file path: " + quoted_path(path)));
  }
  return resolved;
}

Result<void> persist_private_temporary_file(const fs::path& temporary, const fs::path& target) {
  if (::rename(temporary.c_str(), target.c_str()) != 0) return std::unexpected(io_error(errno));
  return {};
}

Result<void> write_private_file(const fs::path& path, std::string_view contents) {
  const fs::path target = NUVEX_TRY(private_file_target_path(path));
  const fs::path parent = target.parent_path();
  const fs::path dir = parent.empty() ? fs::path(".") : parent;

  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(io_error(ec.value()));

  auto [fd, tmp_path] = NUVEX_TRY(create_temporary_file(dir));
  TemporaryFile tmp(fd, std::move(tmp_path));
  // The creation mode is filtered by the umask; the file must end up exactly 0600.
  if (::fchmod(tmp.fd(), 0600) != 0) return std::unexpected(io_error(errno));
  NUVEX_TRY(write_all(tmp, contents));
  if (::fsync(tmp.fd()) != 0) return std::unexpected(io_error(errno));
  NUVEX_TRY(persist_private_temporary_file(tmp.path(), target));
  tmp.mark_persisted();
  return {};
}

}  // namespace nuvex::base
