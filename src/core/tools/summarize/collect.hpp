#pragma once

// Gathering the files a summary reads: named paths below the working
// directory, directories walked in name order without following links,
// filtered by extension and by the working directory's top-level
// ".gitignore", within a size limit per file and in all.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/expected.hpp"
#include "gitignore/gitignore.hpp"

namespace nuvex::tools::summarize {

// Larger files are left out.
inline constexpr std::uintmax_t kMaxFileBytes = 102400;
// More than this in all ends the collection with a failure.
inline constexpr std::uintmax_t kMaxTotalBytes = 1048576;

struct CollectedFile {
  std::filesystem::path path;  // canonical
  std::string content;
  std::size_t lines = 0;
};

// Line feeds, plus one when text follows the last one.
std::size_t count_lines(std::string_view text);

// The working directory's ".gitignore" (when it is a readable, valid regular
// file) and ".git/", rooted at the working directory; ignores nothing when
// it cannot be built.
gitignore::Gitignore build_gitignore(const std::filesystem::path& working_dir);

// Failures are the messages the model sees.
using CollectResult = base::Expected<void, std::string>;

base::Expected<std::vector<CollectedFile>, std::string> collect_files(
    const std::vector<std::string>& paths, const std::optional<std::vector<std::string>>& extensions,
    const std::filesystem::path& working_dir, const gitignore::Gitignore& ignore);

CollectResult collect_from_dir(const std::filesystem::path& dir,
                               const std::optional<std::vector<std::string>>& extensions,
                               const gitignore::Gitignore& ignore, std::vector<CollectedFile>& files,
                               std::uintmax_t& total_bytes);

CollectResult collect_file(const std::filesystem::path& path, std::vector<CollectedFile>& files,
                           std::uintmax_t& total_bytes);

// Every file without a list; else one whose extension equals an entry, both
// lower-cased ("RS" takes "main.rs", "ÄPFEL" takes "x.äpfel"; ".rs" takes
// nothing).
bool should_include_file(const std::filesystem::path& path, const std::optional<std::vector<std::string>>& extensions);

// The extension after the last dot of the file name, as Rust-like tools
// see it: none for "Makefile" or ".bashrc".
std::optional<std::string> file_extension(const std::filesystem::path& path);

}  // namespace nuvex::tools::summarize
