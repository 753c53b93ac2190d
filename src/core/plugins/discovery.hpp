#pragma once

// Which plugin folders are enabled for a project, and in which order. Hooks,
// plugin servers and plugin skill folders all start from this list and never
// decide for themselves which plugins count.
//
// A project's own plugins, and its settings files, count only once the user
// trusted the project (trust.hpp): a cloned repository must not run its hooks
// and servers on first start, nor switch on a plugin the user switched off.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/plugins/plugin.hpp"

namespace nuvex::config {
class Config;
}

namespace nuvex::plugins {

enum class SettingsScope { User, Project, Local };

struct PluginSettings {
  std::vector<std::string> enabled_plugins;   // "enabledPlugins"
  std::vector<std::string> disabled_plugins;  // "disabledPlugins"
};

// The settings files in the order User, Project, Local (the project ones
// only with a project folder).
std::vector<std::pair<SettingsScope, std::filesystem::path>> settings_files(
    const std::optional<std::filesystem::path>& project_dir);

// The child folders (links to folders count) with UTF-8 names, in listing
// order; install staging folders (".tmp" and six characters) are not plugins.
std::vector<std::pair<std::string, std::filesystem::path>> list_dir_children(const std::filesystem::path& folder);

// The readable settings files; an unreadable one is skipped with a warning.
std::vector<std::pair<SettingsScope, PluginSettings>> load_all_settings(
    const std::vector<std::pair<SettingsScope, std::filesystem::path>>& files);

// The global plugins folder; none when no home folder nor absolute
// NUVEX_PATH_ROOT is known.
std::optional<std::filesystem::path> global_plugins_dir();

// The project's plugins folder when it is searched: it exists apart from the
// global one.
std::optional<std::filesystem::path> project_plugins_dir(const std::filesystem::path& project_dir);

// The candidate plugins of a project's own folder, trusted or not.
std::vector<DiscoveredPlugin> project_plugin_candidates(const std::filesystem::path& project_dir);

// Whether the project's own settings files switch any plugin on or off (a
// project that is the home folder has none of its own).
bool project_settings_switch_plugins(const std::filesystem::path& project_dir);

// Keeps the candidates the "plugins" setting does not switch off, recording
// new ones there as enabled.
std::vector<DiscoveredPlugin> filter_by_config(const config::Config& config, std::vector<DiscoveredPlugin> candidates);

// The enabled plugins: project ones first (they and the project's settings
// files only when the project is trusted), then by name; a project plugin hides a global one of its name.
// Never fails; may write the "plugins" setting.
std::vector<DiscoveredPlugin> discover_enabled_plugins_with_config(
    const std::optional<std::filesystem::path>& project_dir, const config::Config& config);
// With the process-wide settings store.
std::vector<DiscoveredPlugin> discover_enabled_plugins(const std::optional<std::filesystem::path>& project_dir);

}  // namespace nuvex::plugins
