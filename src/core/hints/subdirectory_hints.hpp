#pragma once

// Hint files of the directories below the working directory that the model's
// tool calls touch: noted from each call's arguments, read at the next load,
// and each directory read at most once for the tracker's lifetime.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"

namespace nuvex::hints {

inline constexpr std::string_view SUBDIR_HINTS_KEY_PREFIX = "subdir_hints:";

class SubdirectoryHintTracker {
 public:
  // Takes the hint file names of this moment; later changes of the setting
  // do not reach this tracker.
  SubdirectoryHintTracker();
  explicit SubdirectoryHintTracker(std::vector<std::string> hint_file_names);

  // Notes the parent directories of the "path" argument and of the path-like
  // words of the "command" argument.
  void record_tool_arguments(const std::optional<base::Json>& arguments, const std::filesystem::path& working_dir);

  // One (key, text) pair per newly handled directory with hint text, in the
  // order the directories were noted.
  std::vector<std::pair<std::string, std::string>> load_new_hints(const std::filesystem::path& working_dir);

 private:
  std::vector<std::filesystem::path> pending_;
  std::vector<std::string> hint_file_names_;
  std::set<std::filesystem::path> loaded_;
};

}  // namespace nuvex::hints
