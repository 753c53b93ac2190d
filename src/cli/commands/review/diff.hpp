#pragma once

// What the review reads from git: the repository root, the diff, its
// statistics and the touched paths, and new-file diffs for files git does not
// track yet. Untracked files are reached through a chain of directory
// descriptors opened without following links, starting at "/", so a path can
// neither leave the repository nor be redirected through a link while it is
// read.

#include <fcntl.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/process.hpp"

namespace nuvex::cli::review {

// Directories are only walked through, never read.
inline constexpr int kDirectoryOpenFlags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// A FIFO or device opens at once rather than waiting for a peer.
inline constexpr int kFileOpenFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC;

// Untracked files are read whole into every check prompt; bigger ones are
// left out of the review text (they still count as touched).
inline constexpr std::size_t kUntrackedFileLimit = std::size_t{1} << 20;

// The root of the repository holding the current directory, as git prints it
// (trimmed).
base::Result<std::string> find_repo_root();

// The paths `git diff --name-only` lists for `range` (HEAD when none),
// limited to `files` when there are any.
base::Result<std::vector<std::string>> touched_files(const std::filesystem::path& root,
                                                     const std::optional<std::string>& range,
                                                     const std::vector<std::string>& files);
base::Result<std::string> collect_diff(const std::filesystem::path& root, const std::optional<std::string>& range,
                                       const std::vector<std::string>& files);
base::Result<std::string> collect_diff_stat(const std::filesystem::path& root, const std::optional<std::string>& range,
                                            const std::vector<std::string>& files);

// A descriptor of `root` (an absolute, normalized path), every component
// opened without following a link.
base::Result<base::Fd> open_untracked_root(const std::filesystem::path& root);

// `name` opened relative to `dir_fd`; a name holding a NUL byte is refused.
base::Result<base::Fd> open_at(int dir_fd, std::string_view name, int flags);

// `git ls-files -z --others --exclude-standard` [-- files] running in the
// directory `root_fd` names, whatever its path names by now. `root_fd` must
// stay open until the command has started.
base::ProcessSpec untracked_git_command(int root_fd, const std::vector<std::string>& files);

// The untracked paths below `root_fd`, in git's order.
base::Result<std::vector<std::string>> untracked_files(const base::Fd& root_fd, const std::vector<std::string>& files);

struct UntrackedDiff {
  std::string text;
  // Listed paths that could not be opened or read: each is named on `err`,
  // and a review that leaves them out is incomplete.
  std::vector<std::string> unreadable;
};

// A new-file diff of every path that is a regular UTF-8 text file (mode
// 100644) or a symbolic link (120000, its target as content), its header
// quoted as git quotes a name that needs it; anything else is left out. A file
// over `kUntrackedFileLimit` is left out with a line on `err`.
UntrackedDiff synthesize_untracked_diff(const base::Fd& root_fd, const std::vector<std::string>& paths,
                                        std::ostream& err);

// One file's share of a unified diff: its header line and what follows up to
// the next header.
struct FileChunk {
  std::string path;
  std::string diff;
  bool operator==(const FileChunk&) const = default;
};

// The diff cut at each "diff --git " line; a chunk whose path cannot be read
// from its header is dropped.
std::vector<FileChunk> split_diff_by_file(std::string_view diff);

// A path as git quotes it ("a/x\ty", octal escapes for other bytes): the
// decoded text and what follows the closing quote; none when `text` does not
// start with a quote, an escape is unknown, the quote is not closed or the
// bytes are not UTF-8.
std::optional<std::pair<std::string, std::string_view>> take_quoted(std::string_view text);

}  // namespace nuvex::cli::review
