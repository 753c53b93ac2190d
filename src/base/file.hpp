#pragma once

// The file kit: whole-file reads, atomic replacement and lock files, so that
// no module writes its own read loop, temporary-file dance or flock loop.
//
// Every error carries the failing call's std::error_code as its typed payload
// (`file_error_code(error)`), so callers can branch on the cause or word the
// failure their own way. Messages name the file and the OS reason:
// `Failed to read "/x/config.yaml": No such file or directory`.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace nuvex::base {

// The std::error_code of an error from this kit (EIO for one that has none).
std::error_code file_error_code(const Error& error);

// `bytes` in double quotes with backslash escapes (bytes that are not UTF-8
// as \xNN), the form in which error texts show paths and payloads.
std::string debug_quote(std::string_view bytes);
inline std::string quoted_path(const std::filesystem::path& path) { return debug_quote(path.native()); }

// Opens `path` with `flags`, always adding O_CLOEXEC so that no child process
// inherits the file; `mode` is the creation mode (less the umask) when
// `flags` holds O_CREAT. A path with a NUL byte fails with EINVAL instead of
// opening the shorter path before it.
Result<Fd> open_file(const std::filesystem::path& path, int flags, mode_t mode = 0);

// Opens the regular file at `path` for reading, as a path someone else
// names must be opened: a symbolic link at its end is not followed (ELOOP),
// a FIFO or device is not waited on (O_NONBLOCK), and anything but a
// regular file fails with `Failed to open "<path>": not a regular file`
// (EINVAL). The descriptor reads as any other.
Result<Fd> open_regular_file(const std::filesystem::path& path);

// Reads the open descriptor `fd` from its position to the end, but never more
// than `limit` bytes: a caller that passes its cap plus one learns that a file
// is too large without holding all of it. The message is the OS reason alone,
// as a descriptor has no name.
Result<std::string> read_to_end(int fd, std::size_t limit = SIZE_MAX);

// The whole file at `path`, as bytes.
Result<std::string> read_file(const std::filesystem::path& path);

// Reads the open descriptor `fd` from its position to the end when the rest
// holds no more than `max_bytes`; otherwise fails with EFBIG and
// `more than <max_bytes> bytes`. A regular file that says it is larger is
// refused before any read, and no more than `max_bytes` is ever held, so
// input of any size (a device or pipe that never ends included) costs at
// most the bound.
Result<std::string> read_to_end_within(int fd, std::size_t max_bytes);

// The whole file at `path`, as bytes, when it holds no more than
// `max_bytes`; a larger one fails with EFBIG and
// `Failed to read "<path>": more than <max_bytes> bytes`.
Result<std::string> read_file_within(const std::filesystem::path& path, std::size_t max_bytes);

// Whether `error` is the refusal of read_to_end_within or read_file_within.
bool is_too_large(const Error& error);

// The permission bits of a file the kit creates.
enum class FileMode {
  // Exactly 0600, whatever the umask: secrets, tokens, user data.
  OwnerOnly,
  // 0666 less the umask, as for any new file.
  UmaskDefault,
  // The permission bits of the file being replaced; UmaskDefault when there
  // is none yet.
  KeepExisting,
  // Exactly 0755, whatever the umask: programs.
  Executable,
};

// Replaces the file at `path` with `bytes` so that a reader, or a crash,
// sees the old file or the new one, never a part of either: the bytes go to
// a temporary file in the same folder, which is synced and renamed over
// `path`; the folder is synced after (base::replace_file_at, whose
// temporary files a killed write may leave are found by
// remove_stale_temporary_files). On failure the temporary file is removed
// and `path` keeps its old content.
//
// The folder must exist. A symbolic link at `path` is replaced, not followed:
// callers that keep links resolve them first. The new file gets `mode`
// whatever the old one had, unless `mode` is KeepExisting. (Defined with
// base/folder, on which it is built.)
Result<void> write_file_atomically(const std::filesystem::path& path, std::string_view bytes, FileMode mode);

// Removes, from the folder of `file`, the temporary files that writes of
// this kit killed before their rename left there
// (remove_stale_temporary_files); for the writers of our own folders, which
// call it before they write, so that no copy of what was since replaced or
// removed (a secret, a memory) outlives the next write. Errors are ignored:
// the next write tries again.
void remove_stale_temporary_files_beside(const std::filesystem::path& file);

// As above, through the temporary file `temporary` the caller names (in the
// folder of `path`, for the rename to be atomic), for callers whose other
// processes must recognise the file. It is created exclusively: an existing
// file of that name is an error and stays untouched.
Result<void> write_file_atomically_through(const std::filesystem::path& path, const std::filesystem::path& temporary,
                                           std::string_view bytes, FileMode mode);

// Overwrites the existing file at `path` with `bytes` through the file
// itself (truncate, write, sync): its inode, hard links, owner and mode stay,
// but a reader may see it part-written. For files that cannot be replaced by
// a rename; prefer write_file_atomically.
Result<void> write_file_in_place(const std::filesystem::path& path, std::string_view bytes);

// Why a FileLock could not be had: the lock file would not open, or flock
// failed on it.
struct FileLockError {
  enum class Kind { Open, Lock };
  Kind kind;
  std::filesystem::path path;
  std::error_code code;

  // `Failed to open lock file "<path>": <reason>` or `Failed to lock "<path>": <reason>`.
  std::string display() const;
  Error into_error() const { return Error::of(*this, display()); }
  bool operator==(const FileLockError&) const = default;
};

// An exclusive advisory lock (flock) on a lock file, held until the FileLock
// is destroyed. The lock belongs to the open file, so two FileLocks on one
// path exclude each other within a process as well as across processes.
class [[nodiscard]] FileLock {
 public:
  // Opens the lock file, creating it with 0666 less the umask (it holds no
  // data), and waits for the lock; an interrupted wait is resumed. The
  // folder must exist.
  static Expected<FileLock, FileLockError> acquire(const std::filesystem::path& path);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

 private:
  explicit FileLock(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace nuvex::base
