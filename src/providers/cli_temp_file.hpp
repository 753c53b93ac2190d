#pragma once

// Files handed to a local agent program (its system prompt, MCP server
// settings, images): in a folder only the user can enter, created new and
// readable by the user alone, and removed when their owner lets go. A crash
// leaves them behind, so whoever makes the folder's files first clears out
// those a day old.

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"

namespace nuvex::providers::cli {

class CliTempFile {
 public:
  CliTempFile() = default;
  explicit CliTempFile(std::filesystem::path path) : path_(std::move(path)) {}
  CliTempFile(CliTempFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  CliTempFile& operator=(CliTempFile&& other) noexcept;
  CliTempFile(const CliTempFile&) = delete;
  CliTempFile& operator=(const CliTempFile&) = delete;
  ~CliTempFile();

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// `dir` (created with its parents, the last one 0700) gets a new file named
// `prefix` + 6 random letters and digits + `suffix`, created exclusively at
// 0600, holding `content`. A failure removes what was made and gives the
// file system's error.
base::Result<CliTempFile> create_cli_temp_file(const std::filesystem::path& dir, std::string_view prefix,
                                               std::string_view suffix, std::string_view content);

// Removes the regular files in `dir` last changed more than `age` ago;
// anything that cannot be removed stays, silently.
void remove_stale_cli_temp_files(const std::filesystem::path& dir,
                                 std::chrono::seconds age = std::chrono::hours(24));

}  // namespace nuvex::providers::cli
