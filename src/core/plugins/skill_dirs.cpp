#include "core/plugins/skill_dirs.hpp"

#include <algorithm>

#include "base/json.hpp"
#include "base/log.hpp"
#include "core/plugins/discovery.hpp"
#include "core/plugins/install.hpp"
#include "core/plugins/manifest.hpp"
#include "store/config/config.hpp"
#include "store/config/external_records.hpp"

namespace nuvex::plugins {
namespace {

namespace fs = std::filesystem;

bool lies_inside(const fs::path& path, const fs::path& folder) {
  auto p = path.lexically_normal();
  auto f = folder.lexically_normal();
  auto pi = p.begin();
  for (auto fi = f.begin(); fi != f.end(); ++fi, ++pi) {
    if (fi->empty() && std::next(fi) == f.end()) break;  // a trailing "/"
    if (pi == p.end() || *pi != *fi) return false;
  }
  return true;
}

// The keys of the "plugins" setting; an unreadable setting has none.
std::vector<std::string> recorded_plugin_paths(const config::Config& config) {
  std::vector<std::string> out;
  auto value = config.get_param<base::Json>("plugins");
  if (!value || !value->is_object()) return out;
  for (auto& [key, entry] : value->items()) {
    base::Json copy = entry;
    if (!config::from_json(copy, base::Tag<config::PluginConfigEntry>{})) return {};
    out.push_back(key);
  }
  return out;
}

}  // namespace

std::vector<fs::path> installed_skill_dirs(const fs::path& root) {
  auto manifest = read_manifest(root, "");
  if (!manifest) return {};
  std::vector<fs::path> out;
  // A skill root that is a link is passed over: the search below a folder
  // handed on from here must not lead out of the plugin.
  const PluginEntry skills = plugin_entry(root, root / "skills");
  if (skills != PluginEntry::Folder && skills != PluginEntry::Link && !manifest->skills &&
      plugin_entry(root, root / "SKILL.md") == PluginEntry::File)
    out.push_back(root);
  if (auto roots = skill_root_directories(root, manifest->skills)) {
    for (auto& folder : *roots)
      if (plugin_entry(root, folder) == PluginEntry::Folder) out.push_back(std::move(folder));
  }
  return dedupe_paths(std::move(out));
}

std::vector<std::pair<fs::path, PluginScope>> enabled_plugin_skill_dirs_with_config(
    const std::optional<fs::path>& project_dir, const config::Config& config) {
  // Only the user's own plugins update themselves; a failed update keeps
  // the installed files in use. The automatic clone has its own short time
  // limit, as this runs inside skill discovery on every turn.
  if (auto global = global_plugins_dir()) {
    for (const auto& outcome : auto_update_plugins_at_root(*global, std::chrono::system_clock::now()))
      if (!outcome.result)
        base::log::warn("Failed to auto-update plugin '" + outcome.name +
                        "': " + outcome.result.error().full_message() + ". Using currently installed version.");
  }
  std::vector<std::pair<fs::path, PluginScope>> out;
  for (const auto& plugin : discover_enabled_plugins_with_config(project_dir, config)) {
    for (auto& folder : installed_skill_dirs(plugin.root)) {
      const bool seen = std::ranges::any_of(out, [&](const auto& pair) { return same_components(pair.first, folder); });
      if (!seen) out.emplace_back(std::move(folder), plugin.scope);
    }
  }
  return out;
}

std::vector<fs::path> installed_plugin_skill_dirs() {
  std::vector<fs::path> out;
  for (auto& [folder, scope] : enabled_plugin_skill_dirs_with_config(std::nullopt, config::Config::global()))
    out.push_back(std::move(folder));
  return out;
}

bool is_project_plugin_install_dir(const fs::path& path) {
  const fs::path normal = path.lexically_normal();
  const fs::path folder = normal.has_filename() ? normal : normal.parent_path();
  return folder.parent_path().filename() == "plugins" && folder.parent_path().parent_path().filename() == ".agents";
}

std::vector<fs::path> configured_project_plugin_skill_dirs(const config::Config& config) {
  const auto global = global_plugins_dir();
  std::vector<fs::path> out;
  for (const auto& key : recorded_plugin_paths(config)) {
    const fs::path path(key);
    if (!is_project_plugin_install_dir(path) || (global && lies_inside(path, *global))) continue;
    for (auto& folder : installed_skill_dirs(path)) out.push_back(std::move(folder));
  }
  return dedupe_paths(std::move(out));
}

}  // namespace nuvex::plugins
