#pragma once

// Where child programs (MCP servers, package runners, local agent programs)
// are looked for, and the PATH they are given: the directories configured in
// NUVEX_SEARCH_PATHS, then the usual install locations, then the inherited
// PATH. Desktop launches often start with a bare PATH, which is why the
// install locations are always added.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace nuvex::config {

class SearchPaths {
 public:
  // The configured directories (a bad or missing setting counts as none)
  // followed by the fixed install locations, "~" expanded. Existence is not
  // checked and duplicates stay.
  static SearchPaths builder();

  // Adds the package runner's global bin directory under the home directory.
  SearchPaths with_npm() &&;

  // The list followed by the entries of PATH, joined with ":". A directory
  // holding ":" cannot be written into such a list and is an error.
  base::Result<std::string> path() const;

  // The first executable file called `name` along `path()`.
  base::Result<std::filesystem::path> resolve(std::string_view name) const;

  const std::vector<std::filesystem::path>& dirs() const { return dirs_; }

 private:
  std::vector<std::filesystem::path> dirs_;
};

}  // namespace nuvex::config
