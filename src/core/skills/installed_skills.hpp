#pragma once

// The skills installed for a project, as the slash commands, the listings and
// the terminal see them. They come from skill discovery unless a test puts
// its own source in place.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace nuvex::skills {

struct InstalledSkill {
  std::string name;
  std::string description;
  // The text loaded when the skill is used.
  std::string content;
  // Where the skill lies, as the listing shows it.
  std::filesystem::path path;
  bool builtin = false;
  // Installed for the user rather than in the project.
  bool global = false;
  // What the skill takes after its command, when it says so.
  std::optional<std::string> argument_hint;
  // The files that come with the skill besides its text, as found on disk
  // (normally below `path`, the skill's folder).
  std::vector<std::filesystem::path> supporting_files;
  // The skill's metadata (its declared arguments among them).
  std::map<std::string, base::Json> properties{};
};

// The skills visible from `project_dir`, in discovery order.
std::vector<InstalledSkill> list_installed_skills(const std::filesystem::path& project_dir);

// The text that brings `skill` into a conversation, with `args` applied when
// given. Fails when the arguments cannot be applied.
base::Result<std::string> loaded_skill_context_with_args(const InstalledSkill& skill,
                                                         const std::optional<std::string>& args);

// Where the two answers above come from. An empty `list` or `load` is skill
// discovery's own.
struct InstalledSkillsSource {
  std::function<std::vector<InstalledSkill>(const std::filesystem::path& project_dir)> list;
  std::function<base::Result<std::string>(const InstalledSkill& skill, const std::optional<std::string>& args)> load;
};
void set_installed_skills_source(InstalledSkillsSource source);

}  // namespace nuvex::skills
