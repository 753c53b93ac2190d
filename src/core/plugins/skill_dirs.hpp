#pragma once

// The skill folders plugins bring, for the skill search: those of the
// enabled plugins with the scope each came from, and those of every project
// plugin the "plugins" setting remembers (the search refuses to manage
// skills there). Every folder given out is an existing directory.

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "core/plugins/plugin.hpp"

namespace nuvex::config {
class Config;
}

namespace nuvex::plugins {

// One plugin's skill folders: its root when a lone SKILL.md sits there
// (no `skills` folder and no `skills` value), then its skill roots that
// exist. A plugin whose manifest cannot be read has none.
std::vector<std::filesystem::path> installed_skill_dirs(const std::filesystem::path& root);

// The enabled plugins' folders in discovery order, each once, paired with
// its plugin's scope. First brings the user's plugins that asked for
// automatic updates up to date when they are due (once a day).
std::vector<std::pair<std::filesystem::path, PluginScope>> enabled_plugin_skill_dirs_with_config(
    const std::optional<std::filesystem::path>& project_dir, const config::Config& config);
// Without a project, with the process-wide settings.
std::vector<std::filesystem::path> installed_plugin_skill_dirs();

// A folder whose parent is "plugins" and grandparent ".agents".
bool is_project_plugin_install_dir(const std::filesystem::path& path);

// The skill folders of every project plugin recorded in the "plugins"
// setting (enabled or not, of any project), outside the user's own plugins
// folder.
std::vector<std::filesystem::path> configured_project_plugin_skill_dirs(const config::Config& config);

}  // namespace nuvex::plugins
