#pragma once

// Which skills exist for a project folder: the project's skill folders, the
// enabled plugins' and the user's, then the two skills built into the
// program; the first skill of each name wins. Nothing is cached, so an edit
// on disk is seen by the next call.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/expected.hpp"
#include "core/sources/source_error.hpp"
#include "protocol_types/custom_requests/sources.hpp"

namespace nuvex::config {
class Config;
}

namespace nuvex::skills {

struct SkillDirectory {
  std::filesystem::path path;
  bool global = false;
  bool writable = false;
  // A skill found here keeps its folder as found rather than resolved.
  bool from_plugin = false;
  bool operator==(const SkillDirectory&) const = default;
};

// A plugin skill folder and whether its plugin is the user's (true) or the
// project's.
using PluginSkillDir = std::pair<std::filesystem::path, bool>;
using PluginSkillDirsSource = std::function<std::vector<PluginSkillDir>(
    const std::optional<std::filesystem::path>& project_dir, const config::Config& config)>;
// The enabled plugins' skill folders unless another source is installed;
// an empty source brings them back.
void set_plugin_skill_dirs_source(PluginSkillDirsSource source);
std::vector<PluginSkillDir> plugin_skill_dirs(const std::optional<std::filesystem::path>& project_dir,
                                              const config::Config& config);

// A walk of one search folder lists folders at most this deep below it and
// at most this many entries in all, so a link to "/" cannot make every turn
// walk the disk.
inline constexpr std::size_t kMaxSearchDepth = 8;
inline constexpr std::size_t kMaxSearchEntries = 20000;

// The search list, in order.
std::vector<SkillDirectory> all_skill_dirs_with_config(const std::optional<std::filesystem::path>& project_dir,
                                                       const config::Config& config);

// Every skill in search order, one per name, the built-in ones last.
std::vector<protocol_types::SourceEntry> discover_skills_with_config(
    const std::optional<std::filesystem::path>& project_dir, const config::Config& config);

// With the process-wide settings; without a project folder the current
// directory is taken (none when it cannot be read).
std::vector<protocol_types::SourceEntry> list_installed_skills(const std::optional<std::filesystem::path>& project_dir);

// The built-in skill files, in stored order.
struct BuiltinSkillFile {
  std::string_view name;
  std::string_view text;
};
std::span<const BuiltinSkillFile> builtin_skill_files();
inline constexpr std::string_view kBuiltinSkillPrefix = "builtin://skills/";

// The user's H/.agents/skills; nothing without a home folder.
std::optional<std::filesystem::path> global_skills_dir();
// Where a new skill goes.
sources::SourceResult<std::filesystem::path> skill_base_dir(bool global, const std::optional<std::string>& project_dir);
bool is_global_skill_dir(const std::filesystem::path& path);
std::filesystem::path canonicalize_or_original(const std::filesystem::path& path);
// The canonical folder of an existing skill a client named, refusing those
// outside the skill folders.
sources::SourceResult<std::filesystem::path> resolve_discoverable_skill_dir(std::string_view path);

}  // namespace nuvex::skills
