#pragma once

// A directory walker that leaves out what git would ignore, layered as git
// layers it. For an entry, the closest folder that has a say decides; the
// kinds of rules are asked in this order, the first that matches (ignoring or
// re-including with "!") winning:
//   1. ".ignore" files of the entry's folders and their ancestors, all the way
//      up (they are not git's, so a repository does not bound them);
//   2. ".gitignore" files of the entry's folders and their ancestors up to the
//      top of the repository;
//   3. the repository's "info/exclude" (a ".git" file of a worktree is
//      followed to the shared git folder);
//   4. the global excludes file: git's `core.excludesFile` from
//      "$HOME/.gitconfig" or "$XDG_CONFIG_HOME/git/config" (else
//      "$HOME/.config/git/config"), or by default
//      "$XDG_CONFIG_HOME/git/ignore" (else "$HOME/.config/git/ignore").
// Rules 2 to 4 apply only inside a git repository (a folder holding ".git"
// at or above the entry) unless `git_ignore_outside_repository` is set.
// Nothing below an ignored folder is visited, so nothing there can be
// re-included. An ignore file that cannot be read counts as empty; a line
// that git could never match is skipped and the rest of its file kept.
//
// The walk is depth-first with each folder's entries in byte order of their
// names, so two walks of one tree give the same sequence. Symbolic links are
// reported, never followed (the root itself may be one). Folders that cannot
// be read are passed over without a word: their entry is still yielded, its
// contents are not.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

namespace nuvex::gitignore {

struct WalkOptions {
  // How many levels below the root are visited: the root's own entries are
  // level 1, and folders on the last level are yielded but not entered.
  // Nullopt walks the whole tree.
  std::optional<std::size_t> max_depth{};
  // Leave out entries whose names begin with "." and everything below them.
  bool skip_hidden = true;
  // Apply ".gitignore", "info/exclude" and the global excludes outside git
  // repositories too (".ignore" files always apply).
  bool git_ignore_outside_repository = false;
};

enum class EntryKind { Directory, File, Symlink, Other };

struct WalkEntry {
  std::filesystem::path path;      // the root joined with `relative`
  std::filesystem::path relative;  // below the root; never empty
  std::size_t depth = 0;           // 1 for the root's own entries
  EntryKind kind = EntryKind::Other;
};

using WalkVisitor = std::function<void(const WalkEntry&)>;

// Calls `visit` for every entry below `root` that the rules keep, a folder
// before its contents. The root itself is not yielded; a root that is not a
// readable folder yields nothing.
void walk(const std::filesystem::path& root, const WalkOptions& options, const WalkVisitor& visit);

// `walk`, collected.
std::vector<WalkEntry> walk_entries(const std::filesystem::path& root, const WalkOptions& options);

}  // namespace nuvex::gitignore
