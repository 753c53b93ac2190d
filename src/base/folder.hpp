#pragma once

// Folders walked through open descriptors: a folder is opened once and what
// lies in it is reached by name relative to it, never through a symbolic
// link, so that a name swapped for a link meanwhile cannot redirect a read,
// a write or a removal elsewhere.
//
// Every error carries the failing call's std::error_code (`file_error_code`)
// and, as a descriptor has no name, the OS reason alone as its message:
// callers name the path their own way.

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"

namespace nuvex::base {

// A folder refused for being a link fails as one that is no folder does,
// with ENOTDIR: the system checks for a folder first.
enum class LinkAtEnd {
  Refuse,  // a symbolic link at the end of the path is refused
  Follow,  // for paths the user names, such as a working directory
};

// Opens the folder at `path` for the calls below.
Result<Fd> open_folder(const std::filesystem::path& path, LinkAtEnd link = LinkAtEnd::Refuse);

// Opens the folder `name` in the open folder `dir`, never through a link.
Result<Fd> open_folder_at(int dir, std::string_view name);

// As open_folder_at, making the folder (0777 less the umask) when it is
// missing; one made by someone else meanwhile is opened as it is.
Result<Fd> open_or_make_folder_at(int dir, std::string_view name);

// Opens `name` in the open folder `dir` with `flags` (O_NOFOLLOW and
// O_CLOEXEC are always added: a link there fails with ELOOP); `mode` is the
// creation mode with O_CREAT.
Result<Fd> open_at(int dir, std::string_view name, int flags, mode_t mode = 0);

// The status of `name` in `dir` itself (a link is not followed); none when
// it cannot be examined.
std::optional<struct stat> status_at(int dir, std::string_view name);

// The names in the open folder `dir` but "." and "..", in listing order.
// `dir` stays open and where it was.
Result<std::vector<std::string>> list_folder(int dir);

// Why remove_folder_contents stopped: the path below the folder that could
// not be listed, opened or removed (empty for the folder itself), and the
// reason.
struct FolderRemovalError {
  std::filesystem::path path;
  std::error_code code;
  bool operator==(const FolderRemovalError&) const = default;
};

// Removes everything in the open folder `dir`, depth first: a link inside
// is removed itself, never followed, and every folder inside is opened from
// its parent the same way.
Expected<void, FolderRemovalError> remove_folder_contents(int dir);

// Replaces `name` in the open folder `dir` with `bytes` so that a reader, or
// a crash, sees the old file or the new, never a part: the bytes go to a new
// temporary file beside it (".tmpXXXXXX.tmp", created exclusively, never
// through a link), which is synced and renamed over `name`; the folder is
// synced after. A symbolic link at `name` is refused (ELOOP) and it, and
// what it names, stay as they were. The new file gets exactly `mode`, or
// 0666 less the umask without one. On failure the temporary file is removed
// and `name` keeps its old contents.
Result<void> replace_file_at(int dir, std::string_view name, std::string_view bytes,
                             std::optional<mode_t> mode = std::nullopt);

}  // namespace nuvex::base
