#include "base/folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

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

// Removes the temporary file unless it was renamed into place.
class TemporaryAt {
 public:
  TemporaryAt(int dir, std::string name) : dir_(dir), name_(std::move(name)) {}
  TemporaryAt(const TemporaryAt&) = delete;
  TemporaryAt& operator=(const TemporaryAt&) = delete;
  ~TemporaryAt() {
    if (!name_.empty()) ::unlinkat(dir_, name_.c_str(), 0);
  }
  const std::string& name() const { return name_; }
  void dismiss() { name_.clear(); }

 private:
  int dir_;
  std::string name_;
};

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

Result<void> replace_file_at(int dir, std::string_view name, std::string_view bytes, std::optional<mode_t> mode) {
  if (name.find('\0') != std::string_view::npos) return std::unexpected(os_error(EINVAL));
  // rename would replace a link rather than write through it; refusing one
  // keeps a link someone planted, and the file it names, as they were.
  if (const auto st = status_at(dir, name); st && S_ISLNK(st->st_mode)) return std::unexpected(os_error(ELOOP));
  const std::string target(name);
  for (int attempt = 0;; ++attempt) {
    TemporaryAt temporary(dir, ".tmp" + uuid_v4().substr(0, 6) + ".tmp");
    // Owner-only until the bytes are in: the exact bits are set after.
    Fd fd(openat_retrying(dir, temporary.name(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          mode ? 0600 : 0666));
    if (!fd.valid()) {
      const int err = errno;
      temporary.dismiss();  // another writer's file, or none at all
      if (err == EEXIST && attempt < 100) continue;
      return std::unexpected(os_error(err));
    }
    if (mode && ::fchmod(fd.get(), *mode & 07777) != 0) return std::unexpected(os_error(errno));
    if (const int err = write_all(fd.get(), bytes); err != 0) return std::unexpected(os_error(err));
    if (::fsync(fd.get()) != 0) return std::unexpected(os_error(errno));
    NUVEX_TRY(fd.close());
    if (::renameat(dir, temporary.name().c_str(), dir, target.c_str()) != 0) return std::unexpected(os_error(errno));
    temporary.dismiss();
    // Makes the rename durable; the new contents are already what readers
    // see, so a folder that cannot be synced is no failure of the write.
    (void)::fsync(dir);
    return {};
  }
}

}  // namespace nuvex::base
