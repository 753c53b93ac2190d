#pragma once

// The memory files: one text file per category ("<category>.txt") in a local
// folder (".nuvex/memory" under the working directory) or a global one
// ("memory" in the per-user configuration folder). An entry is an optional
// tag line ("# " and the tags joined by spaces), the text, and "\n\n".
//
// A project folder is not trusted: below the anchor (the working directory,
// the configuration folder) every folder and file is opened without
// following a symbolic link, and a category file must be a regular file, so
// a checked-out ".nuvex/memory/notes.txt" that links to a file elsewhere is
// neither read nor written. Appends and rewrites hold an exclusive flock on
// the file; a rewrite goes to a temporary file renamed over the old one.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nuvex::mcp_servers::memory {

struct StoreError {
  // A category that is not a single file name; every other failure is the
  // system's (or the reader's) own.
  bool invalid_input = false;
  std::string message;
};

template <class T>
using StoreResult = std::expected<T, StoreError>;

// Tag key (or category) to lines.
using MemoryMap = std::map<std::string, std::vector<std::string>>;

// A memory folder: `anchor` as it is, then `names` below it.
struct MemoryFolder {
  std::filesystem::path anchor;
  std::vector<std::string> names;
  std::filesystem::path path() const;
};

// "<working dir>/.nuvex/memory"; without a working directory, the current
// one, or "." when that cannot be read.
MemoryFolder local_folder(const std::optional<std::filesystem::path>& working_dir);
// "<configuration folder>/memory", or ".config/nuvex/memory" below the
// current directory when there is no home directory.
MemoryFolder global_folder();

inline constexpr std::string_view kInvalidCategory = "memory category must be a single filename component";
inline constexpr std::string_view kNotRegularFile = "memory file is not a regular file";

// A single portable file name: not empty, not ".", "..", "*", no "/", "\\"
// or ":", and no reserved device name as its stem ("con", "Lpt3.log").
bool is_valid_category(std::string_view category);

StoreResult<void> remember(const MemoryFolder& folder, std::string_view category, std::string_view data,
                           const std::vector<std::string>& tags);
// Empty when the file does not exist. Entries sharing a tag key have their
// lines gathered under it in file order; untagged ones under "untagged".
StoreResult<MemoryMap> retrieve(const MemoryFolder& folder, std::string_view category);
// Category to all of its lines, for every regular "<category>.txt" with a
// valid name; empty when the folder does not exist.
StoreResult<MemoryMap> retrieve_all(const MemoryFolder& folder);
StoreResult<void> clear_memory(const MemoryFolder& folder, std::string_view category);
// Deletes the category files, then the folder when nothing else is left in
// it.
StoreResult<void> clear_all(const MemoryFolder& folder);
// Drops every entry that contains `content` (its tag line included).
StoreResult<void> remove_specific(const MemoryFolder& folder, std::string_view category, std::string_view content);

// The entries of a file's text as `retrieve` reads them.
MemoryMap parse_entries(std::string_view text);

}  // namespace nuvex::mcp_servers::memory
