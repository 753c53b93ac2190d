#include "core/plugins/discovery.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

#include "base/file.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/plugins/install_records.hpp"
#include "core/plugins/trust.hpp"
#include "store/config/config.hpp"
#include "store/config/external_records.hpp"
#include "store/config/paths.hpp"

namespace nuvex::plugins {
namespace {

namespace fs = std::filesystem;

// The staging folder an install copies a checkout into before its rename.
bool is_staging_name(std::string_view name) {
  if (name.size() != 10 || !name.starts_with(".tmp")) return false;
  return std::ranges::all_of(name.substr(4), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  });
}

std::optional<fs::path> path_root() {
  const char* root = std::getenv("NUVEX_PATH_ROOT");
  if (root != nullptr && *root != '\0' && fs::path(root).is_absolute()) return fs::path(root);
  return std::nullopt;
}

bool same_folder(const fs::path& a, const fs::path& b) {
  if (a.lexically_normal() == b.lexically_normal()) return true;
  std::error_code ea, eb;
  const auto ca = fs::canonical(a, ea);
  const auto cb = fs::canonical(b, eb);
  return !ea && !eb && ca == cb;
}

base::Result<std::vector<std::string>> read_names(const base::Json& doc, const char* key) {
  std::vector<std::string> out;
  auto it = doc.find(key);
  if (it == doc.end()) return out;
  if (!it->is_array()) return std::unexpected(base::invalid_type(*it, "a sequence"));
  for (const auto& name : *it) {
    if (!name.is_string()) return std::unexpected(base::invalid_type(name, "a string"));
    out.push_back(name.get<std::string>());
  }
  return out;
}

base::Result<PluginSettings> read_settings(const fs::path& path) {
  const std::string text = NUVEX_TRY(base::read_file(path));
  const base::Json doc = NUVEX_TRY(base::parse_json(text));
  if (!doc.is_object()) return std::unexpected(base::invalid_type(doc, "struct PluginSettings"));
  return PluginSettings{NUVEX_TRY(read_names(doc, "enabledPlugins")), NUVEX_TRY(read_names(doc, "disabledPlugins"))};
}

bool switches_plugins(const PluginSettings& settings) {
  return !settings.enabled_plugins.empty() || !settings.disabled_plugins.empty();
}

bool contains(const std::vector<std::string>& names, const std::string& name) {
  return std::ranges::find(names, name) != names.end();
}

// The "plugins" setting as path text -> enabled; an unreadable value is empty.
// The "plugins" setting as far as it reads. An entry that does not read is
// the user's to mend: its plugin stays off, and the setting is not written
// again, so the entry is never replaced by a switch of ours.
struct PluginSwitches {
  std::map<std::string, bool> enabled;
  std::set<std::string> unreadable;
  bool writable = true;
};

PluginSwitches read_plugin_switches(const config::Config& config) {
  PluginSwitches out;
  auto value = config.get_param<base::Json>("plugins");
  if (!value) {
    out.writable = value.error().kind() == config::ConfigError::Kind::NotFound;
    return out;
  }
  if (value->is_null()) return out;
  if (!value->is_object()) {
    out.writable = false;
    return out;
  }
  for (auto& [key, entry] : value->items()) {
    base::Json copy = entry;
    auto read = config::from_json(copy, base::Tag<config::PluginConfigEntry>{});
    if (!read) {
      out.unreadable.insert(key);
      out.writable = false;
      continue;
    }
    out.enabled[key] = read->enabled;
  }
  return out;
}

}  // namespace

std::vector<std::pair<SettingsScope, fs::path>> settings_files(const std::optional<fs::path>& project_dir) {
  std::vector<std::pair<SettingsScope, fs::path>> out;
  std::optional<fs::path> user = path_root();
  if (!user) user = config::Paths::home_dir();
  if (user) out.emplace_back(SettingsScope::User, *user / ".config" / "nuvex" / "settings.json");
  if (project_dir) {
    out.emplace_back(SettingsScope::Project, project_settings_path(*project_dir, false));
    out.emplace_back(SettingsScope::Local, project_settings_path(*project_dir, true));
  }
  return out;
}

std::vector<std::pair<std::string, fs::path>> list_dir_children(const fs::path& folder) {
  std::vector<std::pair<std::string, fs::path>> out;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return out;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == ".." || !base::is_valid_utf8(name) || is_staging_name(name)) continue;
    const fs::path path = folder / std::string(name);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    out.emplace_back(std::string(name), path);
  }
  ::closedir(dir);
  return out;
}

std::vector<std::pair<SettingsScope, PluginSettings>> load_all_settings(
    const std::vector<std::pair<SettingsScope, fs::path>>& files) {
  std::vector<std::pair<SettingsScope, PluginSettings>> out;
  for (const auto& [scope, path] : files) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    auto settings = read_settings(path);
    if (!settings) {
      base::log::warn("Failed to read plugin settings",
                      {{"path", path.string()}, {"error", settings.error().full_message()}});
      continue;
    }
    out.emplace_back(scope, std::move(*settings));
  }
  return out;
}

std::optional<fs::path> global_plugins_dir() {
  if (!path_root() && !config::Paths::home_dir()) return std::nullopt;
  return config::Paths::shared_plugins_dir();
}

std::optional<fs::path> project_plugins_dir(const fs::path& project_dir) {
  const fs::path folder = project_dir / ".agents" / "plugins";
  if (auto global = global_plugins_dir(); global && same_folder(folder, *global)) return std::nullopt;
  return folder;
}

std::vector<DiscoveredPlugin> project_plugin_candidates(const fs::path& project_dir) {
  std::vector<DiscoveredPlugin> out;
  if (auto folder = project_plugins_dir(project_dir)) {
    for (auto& [name, path] : list_dir_children(*folder))
      out.push_back(DiscoveredPlugin{std::move(name), std::move(path), PluginScope::Project});
  }
  return out;
}

bool project_settings_switch_plugins(const fs::path& project_dir) {
  if (!project_plugins_dir(project_dir)) return false;
  const auto files = load_all_settings({{SettingsScope::Project, project_settings_path(project_dir, false)},
                                        {SettingsScope::Local, project_settings_path(project_dir, true)}});
  return std::ranges::any_of(files, [](const auto& file) { return switches_plugins(file.second); });
}

std::vector<DiscoveredPlugin> filter_by_config(const config::Config& config, std::vector<DiscoveredPlugin> candidates) {
  auto read = read_plugin_switches(config);
  auto& switches = read.enabled;
  bool added = false;
  std::vector<DiscoveredPlugin> kept;
  for (auto& plugin : candidates) {
    const std::string key = base::to_valid_utf8(plugin.root.native());
    if (read.unreadable.contains(key)) {
      base::log::warn("The plugins setting's entry of this plugin does not read; the plugin stays off",
                      {{"plugin", key}});
      continue;
    }
    auto it = switches.find(key);
    if (it == switches.end()) {
      switches.emplace(key, true);
      added = true;
    } else if (!it->second) {
      continue;
    }
    kept.push_back(std::move(plugin));
  }
  if (added && !read.writable)
    base::log::warn("The plugins setting does not read as plugin switches; new plugins are not recorded in it");
  if (added && read.writable) {
    base::Json map = base::Json::object();
    for (const auto& [key, enabled] : switches) map[key] = config::to_json(config::PluginConfigEntry{enabled});
    // A user file that does not parse is left for the user to mend, and the
    // switches are recorded on a later run.
    if (auto wrote = config.set_param_values({{"plugins", std::move(map)}}); !wrote)
      base::log::warn("Failed to persist plugin config entries", {{"error", wrote.error().display()}});
  }
  return kept;
}

std::vector<DiscoveredPlugin> discover_enabled_plugins_with_config(const std::optional<fs::path>& project_dir,
                                                                   const config::Config& config) {
  auto settings = load_all_settings(settings_files(project_dir));
  std::vector<DiscoveredPlugin> candidates;
  if (project_dir) {
    auto project = project_plugin_candidates(*project_dir);
    const bool switches = project_plugins_dir(*project_dir) && std::ranges::any_of(settings, [](const auto& file) {
                            return file.first != SettingsScope::User && switches_plugins(file.second);
                          });
    if (!project.empty() || switches) {
      if (project_trusted(*project_dir, project)) {
        candidates = std::move(project);
      } else {
        // Untrusted project plugins get no "plugins" entry either, and a
        // cloned folder's settings files switch none of the user's own
        // plugins on or off.
        note_untrusted_project(*project_dir, project, switches);
        std::erase_if(settings, [](const auto& file) { return file.first != SettingsScope::User; });
      }
    }
  }
  if (auto global = global_plugins_dir()) {
    // What a killed install or update left goes first, so that no staged
    // copy of a plugin outlives it.
    remove_stale_staging(*global);
    for (auto& [name, path] : list_dir_children(*global))
      candidates.push_back(DiscoveredPlugin{std::move(name), std::move(path), PluginScope::Global});
  }
  auto kept = filter_by_config(config, std::move(candidates));

  std::erase_if(kept, [&](const DiscoveredPlugin& plugin) {
    for (SettingsScope scope : {SettingsScope::Local, SettingsScope::Project, SettingsScope::User}) {
      for (const auto& [file_scope, file] : settings) {
        if (file_scope != scope) continue;
        if (contains(file.disabled_plugins, plugin.name)) return true;
        if (contains(file.enabled_plugins, plugin.name)) return false;
      }
    }
    return false;
  });
  std::ranges::stable_sort(kept, [](const DiscoveredPlugin& a, const DiscoveredPlugin& b) {
    if (a.scope != b.scope) return a.scope == PluginScope::Project;
    if (a.name != b.name) return a.name < b.name;
    return a.root < b.root;
  });
  std::set<std::string> seen;
  std::erase_if(kept, [&](const DiscoveredPlugin& plugin) { return !seen.insert(plugin.name).second; });
  return kept;
}

std::vector<DiscoveredPlugin> discover_enabled_plugins(const std::optional<fs::path>& project_dir) {
  return discover_enabled_plugins_with_config(project_dir, config::Config::global());
}

}  // namespace nuvex::plugins
