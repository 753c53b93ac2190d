#include "base/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/file.hpp"
#include "base/uuid.hpp"

namespace nuvex::base {
namespace {

namespace fs = std::filesystem;

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

Error os_error(int err) {
  const std::error_code code(err, std::generic_category());
  return Error::of(code, code.message());
}

// The descriptor, or -1 with errno set. A name with a NUL byte in it would
// open the shorter name before it.
int openat_retrying(int dir, std::string_view name, int flags, mode_t mode) {
  if (name.find('\0') != std::string_view::npos) {
    errno = EINVAL;
    return -1;
  }
  const std::string text(name);
  int fd = -1;
  do {
    fd = ::openat(dir, text.c_str(), flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

Result<Fd> opened(int fd) {
  if (fd < 0) return std::unexpected(os_error(errno));
  return Fd(fd);
}

// Every temporary file of the kit is held under an exclusive flock while
// its writer lives, so that a sweep tells a live writer's file from what a
// killed one left: the lock goes with the process.
bool lock_exclusively(int fd) {
  while (::flock(fd, LOCK_EX) != 0)
    if (errno != EINTR) return false;
  return true;
}

// Whether linkat can give a name to an unnamed file through /proc (the
// AT_EMPTY_PATH way needs a privilege).
bool can_name_unnamed_files() {
  static const bool can = ::access("/proc/self/fd", X_OK) == 0;
  return can;
}

std::string temporary_name() { return ".tmp" + uuid_v4().substr(0, 6) + ".tmp"; }

// A locked temporary file in `dir`: unnamed (O_TMPFILE) where the file
// system allows, so that a write killed before its rename leaves nothing
// behind; else under a fresh hidden name. The name, when it has one, is
// removed unless the file was moved into place.
class Temporary {
 public:
  static Result<Temporary> create(int dir, mode_t mode) {
    if (can_name_unnamed_files()) {
      Fd fd(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
      if (fd.valid()) {
        if (!lock_exclusively(fd.get())) return std::unexpected(os_error(errno));
        return Temporary(dir, std::move(fd), {});
      }
      // Only a file system without unnamed files falls back to a name.
      if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return std::unexpected(os_error(errno));
    }
    for (int attempt = 0; attempt < 100; ++attempt) {
      std::string name = temporary_name();
      Fd fd(openat_retrying(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
      if (!fd.valid()) {
        if (errno == EEXIST) continue;  // another writer's file: never reused
        return std::unexpected(os_error(errno));
      }
      if (!lock_exclusively(fd.get())) {
        const int err = errno;
        ::unlinkat(dir, name.c_str(), 0);
        return std::unexpected(os_error(err));
      }
      // A sweep that took the lock between the open and ours removed the
      // name: this file is no longer anyone's.
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return std::unexpected(os_error(errno));
      if (st.st_nlink == 0) continue;
      return Temporary(dir, std::move(fd), std::move(name));
    }
    return std::unexpected(os_error(EEXIST));
  }

  Temporary(Temporary&& other) noexcept
      : dir_(other.dir_), fd_(std::move(other.fd_)), name_(std::exchange(other.name_, {})) {}
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;
  Temporary& operator=(Temporary&&) = delete;
  ~Temporary() {
    if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
  }

  // Fills the file and makes its contents durable.
  Result<void> fill(std::string_view bytes, std::optional<mode_t> mode) {
    if (mode && ::fchmod(fd_.get(), *mode & 07777) != 0) return std::unexpected(os_error(errno));
    if (const int err = write_all(fd_.get(), bytes); err != 0) return std::unexpected(os_error(err));
    if (::fsync(fd_.get()) != 0) return std::unexpected(os_error(errno));
    return {};
  }

  // Gives the file the name `target`, which must be free (EEXIST
  // otherwise); the file is then in place and no longer temporary.
  Result<void> link_as(const std::string& target) {
    if (name_.empty()) {
      NUVEX_TRY(link_unnamed(target));
    } else {
      if (::linkat(dir_, name_.c_str(), dir_, target.c_str(), 0) != 0) return std::unexpected(os_error(errno));
      ::unlinkat(dir_, name_.c_str(), 0);
      name_.clear();
    }
    return {};
  }

  // Moves the file over `target`, whatever is there.
  Result<void> rename_over(const std::string& target) {
    if (name_.empty()) {
      // An unnamed file cannot replace a name in one step: it is named
      // first, under the lock, for as short a time as the rename takes.
      for (int attempt = 0;; ++attempt) {
        std::string name = temporary_name();
        if (auto linked = link_unnamed(name); !linked) {
          if (file_error_code(linked.error()) == std::errc::file_exists && attempt < 100) continue;
          return linked;
        }
        name_ = std::move(name);
        break;
      }
    }
    if (::renameat(dir_, name_.c_str(), dir_, target.c_str()) != 0) return std::unexpected(os_error(errno));
    name_.clear();
    return {};
  }

  // Ends the write; the lock goes with the descriptor.
  Result<void> close() { return fd_.close(); }

 private:
  Temporary(int dir, Fd fd, std::string name) : dir_(dir), fd_(std::move(fd)), name_(std::move(name)) {}

  Result<void> link_unnamed(const std::string& target) {
    const std::string self = "/proc/self/fd/" + std::to_string(fd_.get());
    if (::linkat(AT_FDCWD, self.c_str(), dir_, target.c_str(), AT_SYMLINK_FOLLOW) != 0)
      return std::unexpected(os_error(errno));
    return {};
  }

  int dir_;
  Fd fd_;
  std::string name_;
};

bool is_hex_name(std::string_view text) {
  return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_alnum_name(std::string_view text) {
  return std::ranges::all_of(
      text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); });
}

}  // namespace

Result<Fd> open_folder(const fs::path& path, LinkAtEnd link) {
  const int flags = link == LinkAtEnd::Refuse ? kFolderFlags : kFolderFlags & ~O_NOFOLLOW;
  return opened(openat_retrying(AT_FDCWD, path.native(), flags, 0));
}

Result<Fd> open_folder_at(int dir, std::string_view name) {
  return opened(openat_retrying(dir, name, kFolderFlags, 0));
}

Result<Fd> open_or_make_folder_at(int dir, std::string_view name) {
  int fd = openat_retrying(dir, name, kFolderFlags, 0);
  if (fd < 0 && errno == ENOENT) {
    const std::string text(name);
    if (::mkdirat(dir, text.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(os_error(errno));
    fd = openat_retrying(dir, name, kFolderFlags, 0);
  }
  return opened(fd);
}

Result<Fd> open_at(int dir, std::string_view name, int flags, mode_t mode) {
  return opened(openat_retrying(dir, name, flags | O_NOFOLLOW | O_CLOEXEC, mode));
}

std::optional<struct stat> status_at(int dir, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return std::nullopt;
  struct stat st {};
  if (::fstatat(dir, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

Result<std::vector<std::string>> list_folder(int dir) {
  // The listing reads through a descriptor of its own, which closedir
  // closes; its position is the one `dir` shares, hence the rewind.
  const int copy = ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(os_error(errno));
  DIR* listing = ::fdopendir(copy);
  if (listing == nullptr) {
    const int err = errno;
    ::close(copy);
    return std::unexpected(os_error(err));
  }
  ::rewinddir(listing);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(listing);
  if (err != 0) return std::unexpected(os_error(err));
  return names;
}

Expected<void, FolderRemovalError> remove_folder_contents(int dir) {
  const auto failed = [](fs::path path, int err) {
    return std::unexpected(FolderRemovalError{std::move(path), std::error_code(err, std::generic_category())});
  };
  auto names = list_folder(dir);
  if (!names) return failed({}, file_error_code(names.error()).value());
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return failed(name, errno);
    if (S_ISDIR(st.st_mode)) {
      auto child = open_folder_at(dir, name);
      if (!child) return failed(name, file_error_code(child.error()).value());
      if (auto emptied = remove_folder_contents(child->get()); !emptied)
        return failed(name / emptied.error().path, emptied.error().code.value());
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) return failed(name, errno);
    } else if (::unlinkat(dir, name.c_str(), 0) != 0) {
      return failed(name, errno);
    }
  }
  return {};
}

Result<void> replace_file_at(int dir, std::string_view name, std::string_view bytes, std::optional<mode_t> mode,
                             LinkAtName link) {
  if (name.find('\0') != std::string_view::npos) return std::unexpected(os_error(EINVAL));
  // rename would replace a link rather than write through it; refusing one
  // keeps a link someone planted, and the file it names, as they were.
  if (const auto st = status_at(dir, name); link == LinkAtName::Refuse && st && S_ISLNK(st->st_mode))
    return std::unexpected(os_error(ELOOP));
  // Owner-only until the bytes are in: the exact bits are set after.
  auto temporary = NUVEX_TRY(Temporary::create(dir, mode ? 0600 : 0666));
  NUVEX_TRY(temporary.fill(bytes, mode));
  NUVEX_TRY(temporary.rename_over(std::string(name)));
  NUVEX_TRY(temporary.close());
  // Makes the rename durable; the new contents are already what readers
  // see, so a folder that cannot be synced is no failure of the write.
  (void)::fsync(dir);
  return {};
}

Result<void> create_file_at(int dir, std::string_view name, std::string_view bytes, std::optional<mode_t> mode) {
  if (name.find('\0') != std::string_view::npos) return std::unexpected(os_error(EINVAL));
  // Refused before any write when the name is plainly taken; the link
  // below refuses one taken meanwhile.
  if (status_at(dir, name)) return std::unexpected(os_error(EEXIST));
  auto temporary = NUVEX_TRY(Temporary::create(dir, mode ? 0600 : 0666));
  NUVEX_TRY(temporary.fill(bytes, mode));
  NUVEX_TRY(temporary.link_as(std::string(name)));
  NUVEX_TRY(temporary.close());
  (void)::fsync(dir);
  return {};
}

Result<void> exchange_at(int dir_a, std::string_view a, int dir_b, std::string_view b) {
  if (a.find('\0') != std::string_view::npos || b.find('\0') != std::string_view::npos)
    return std::unexpected(os_error(EINVAL));
  const std::string first(a);
  const std::string second(b);
  if (::renameat2(dir_a, first.c_str(), dir_b, second.c_str(), RENAME_EXCHANGE) != 0)
    return std::unexpected(os_error(errno));
  return {};
}

// The path-based forms of the file kit, built on the folder-relative ones.

Result<void> write_file_atomically(const fs::path& path, std::string_view bytes, FileMode mode) {
  const fs::path parent = path.parent_path();
  const auto failed = [&](const Error& error) {
    const std::error_code code = file_error_code(error);
    return std::unexpected(Error::of(code, "Failed to write " + quoted_path(path) + ": " + code.message()));
  };
  // The folder may be reached through a link; only the name itself is
  // replaced rather than followed.
  auto dir = open_folder(parent.empty() ? fs::path(".") : parent, LinkAtEnd::Follow);
  if (!dir) return failed(dir.error());
  std::optional<mode_t> exact;
  if (mode == FileMode::OwnerOnly) exact = 0600;
  if (mode == FileMode::Executable) exact = 0755;
  if (struct stat old{}; mode == FileMode::KeepExisting && ::stat(path.c_str(), &old) == 0) exact = old.st_mode & 07777;
  if (auto written = replace_file_at(dir->get(), path.filename().native(), bytes, exact, LinkAtName::Replace); !written)
    return failed(written.error());
  return {};
}

void remove_stale_temporary_files_beside(const fs::path& file) {
  const fs::path parent = file.parent_path();
  if (auto dir = open_folder(parent.empty() ? fs::path(".") : parent, LinkAtEnd::Follow))
    (void)remove_stale_temporary_files(dir->get());
}

namespace {

bool is_temporary_file_name(std::string_view name) {
  return name.size() == 14 && name.starts_with(".tmp") && name.ends_with(".tmp") && is_hex_name(name.substr(4, 6));
}

bool is_staged_folder_name(std::string_view name, std::string_view prefix) {
  return name.size() == prefix.size() + 6 && name.starts_with(prefix) && is_alnum_name(name.substr(prefix.size()));
}

}  // namespace

Result<std::size_t> remove_stale_temporary_files(int dir) {
  std::size_t removed = 0;
  for (const auto& name : NUVEX_TRY(list_folder(dir))) {
    if (!is_temporary_file_name(name)) continue;
    const auto st = status_at(dir, name);
    if (!st || !S_ISREG(st->st_mode) || st->st_uid != ::geteuid()) continue;
    // Opening for reading never blocks on a regular file; the lock is free
    // only when the writer is gone.
    Fd fd(openat_retrying(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0));
    if (!fd.valid() || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    struct stat held {};
    if (::fstat(fd.get(), &held) != 0 || held.st_dev != st->st_dev || held.st_ino != st->st_ino) continue;
    if (::unlinkat(dir, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

Result<std::size_t> remove_stale_staged_folders(int dir, std::string_view prefix, const StagedSalvage& salvage) {
  std::size_t removed = 0;
  for (const auto& name : NUVEX_TRY(list_folder(dir))) {
    if (!is_staged_folder_name(name, prefix)) continue;
    const auto st = status_at(dir, name);
    if (!st || !S_ISDIR(st->st_mode) || st->st_uid != ::geteuid()) continue;
    auto folder = open_folder_at(dir, name);
    if (!folder || ::flock(folder->get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (salvage && !salvage(folder->get(), name)) continue;
    if (!remove_folder_contents(folder->get())) continue;
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0) ++removed;
  }
  return removed;
}

}  // namespace nuvex::base
