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

#include <cstddef>
#include <filesystem>
#include <functional>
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

// What replace_file_at does with a symbolic link at the name it replaces.
enum class LinkAtName {
  Refuse,   // ELOOP; the link, and what it names, stay as they were
  Replace,  // the link itself goes, what it names stays
};

// Replaces `name` in the open folder `dir` with `bytes` so that a reader, or
// a crash, sees the old file or the new, never a part: the bytes go to a
// temporary file beside it, which is synced and renamed over `name`; the
// folder is synced after. The temporary file has no name at all where the
// file system allows (O_TMPFILE) until the instant before its rename, else
// the name ".tmpXXXXXX.tmp" (created exclusively, never through a link);
// either way it is locked while its writer lives, so that
// remove_stale_temporary_files takes only what a killed writer left. The
// new file gets exactly `mode`, or 0666 less the umask without one. On
// failure nothing of the temporary file is left and `name` keeps its old
// contents.
Result<void> replace_file_at(int dir, std::string_view name, std::string_view bytes,
                             std::optional<mode_t> mode = std::nullopt, LinkAtName link = LinkAtName::Refuse);

// Creates `name` in the open folder `dir` with `bytes` so that it appears
// whole or not at all: a temporary file as above, synced, then linked to
// `name`, a link that refuses a taken name (EEXIST, and what is there stays
// untouched). The mode is as for replace_file_at.
Result<void> create_file_at(int dir, std::string_view name, std::string_view bytes,
                            std::optional<mode_t> mode = std::nullopt);

// Swaps the entry `a` of the open folder `dir_a` and the entry `b` of
// `dir_b` (on one file system; AT_FDCWD for paths) in one step
// (renameat2 RENAME_EXCHANGE), so that each name names something at every
// instant; both must exist. A file system that cannot exchange fails with
// EINVAL and leaves both as they were.
Result<void> exchange_at(int dir_a, std::string_view a, int dir_b, std::string_view b);

// Removes from the open folder `dir` the temporary files of replace_file_at
// and create_file_at ("." "tmp" six hex digits ".tmp", regular files of
// ours) whose writer is gone: a killed write may leave one, holding a copy
// of what was written. A live writer's file is left alone. Returns how many.
Result<std::size_t> remove_stale_temporary_files(int dir);

// Removes from the open folder `dir` the staged folders (StagedFolder)
// named `prefix` and six letters or digits whose process is gone, with all
// they hold; a live process's are left alone. `salvage`, called with each
// such folder opened (and held, so no other sweep takes it meanwhile) and
// its name, may first move out what must not be lost, and answers whether
// the folder may go. Returns how many went.
using StagedSalvage = std::function<bool(int folder, std::string_view name)>;
Result<std::size_t> remove_stale_staged_folders(int dir, std::string_view prefix, const StagedSalvage& salvage = {});

}  // namespace nuvex::base
