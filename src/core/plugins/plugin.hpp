#pragma once

// One plugin folder as discovery found it, and where a project keeps its
// plugin settings files.

#include <filesystem>
#include <string>

namespace nuvex::plugins {

enum class PluginScope { Project, Global };

struct DiscoveredPlugin {
  std::string name;
  std::filesystem::path root;
  PluginScope scope = PluginScope::Global;
  bool operator==(const DiscoveredPlugin&) const = default;
};

// `<project>/.config/nuvex/settings.json`, or `settings.local.json` when `local`.
std::filesystem::path project_settings_path(const std::filesystem::path& project_dir, bool local);

}  // namespace nuvex::plugins
