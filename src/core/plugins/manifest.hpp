#pragma once

// How a plugin folder is read: its optional manifest, the plugin's name,
// the component paths the manifest lists, and the skill folders found in
// it. The installers, the plugin servers and the plugin skill folders all
// read a plugin through these; none parses the manifest itself.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "base/json.hpp"

namespace nuvex::plugins {

// Every field is optional in the file; after `read_manifest` the name is
// always set.
struct OpenPluginsManifest {
  std::string name;
  std::optional<std::string> version;
  std::optional<base::Json> skills;       // component paths of skill folders
  std::optional<base::Json> mcp_servers;  // component paths, or servers written inline
};

// The first of ".nuvex-plugin/plugin.json", ".plugin/plugin.json" and
// "plugin.json" below the root that is a regular file (reached without a
// link, see `plugin_entry`).
std::optional<std::filesystem::path> manifest_path(const std::filesystem::path& root);

// The manifest (empty when there is none), named: the manifest's own
// non-empty name, else the last piece of `source` without trailing "/" and
// ".git", else the root folder's name, else "plugin". `source` is the git
// address at install time and empty otherwise.
base::Result<OpenPluginsManifest> read_manifest(const std::filesystem::path& root, std::string_view source);

// The plugin name `source` gives, or nothing when it yields no piece.
std::optional<std::string> name_from_source(std::string_view source);

// A component's listed paths; without `exclusive` the component's default
// location comes first.
struct ComponentPaths {
  std::vector<std::string> paths;
  bool exclusive = false;
  bool operator==(const ComponentPaths&) const = default;
};
base::Result<ComponentPaths> parse_component_paths(const base::Json& value);

// A listed path must start with "./" and stay inside the plugin (no ".."
// and not absolute); it is used as written.
base::Result<std::string> validate_relative_plugin_path(std::string_view path);

// A plugin's folder holds outside content (a repository's checkout, or a
// copy of one), so what is read from it is reached from its root one
// component at a time without following a symbolic link: a link met on
// the way leads nowhere, as the copy into the plugins folder drops it. The
// root itself is taken as given (it may be a link the user made).
enum class PluginEntry { Missing, File, Folder, Link, Other };

// What `path`, a path below the plugin folder `root`, is. A path that does
// not lie below `root` is Other; a link anywhere below the root is Link.
PluginEntry plugin_entry(const std::filesystem::path& root, const std::filesystem::path& path);

// The text of the regular file `path` below `root`, reached as above and
// within the source-file bound; a link on the way is refused, naming the
// path, and nothing behind it is opened.
base::Result<std::string> read_plugin_file(const std::filesystem::path& root, const std::filesystem::path& path);

// Equal paths (compared by components, so "root/./skills" equals
// "root/skills") keep their first occurrence.
std::vector<std::filesystem::path> dedupe_paths(std::vector<std::filesystem::path> paths);
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

// The plugin's skill root folders in order: its "skills" folder unless the
// manifest's `skills` value is exclusive, then the listed ones. They need
// not exist.
base::Result<std::vector<std::filesystem::path>> skill_root_directories(const std::filesystem::path& root,
                                                                        const std::optional<base::Json>& skills);

struct SkillCandidate {
  std::string name;
  std::filesystem::path relative_path;  // empty for the plugin root itself
  bool operator==(const SkillCandidate&) const = default;
};

// Adds the skill of `folder` when it holds a SKILL.md: named by its front
// matter, else by the folder ("unnamed" when that is not UTF-8).
base::Result<void> collect_skill_candidate(const std::filesystem::path& root, const std::filesystem::path& folder,
                                           std::vector<SkillCandidate>& out);

// Every skill folder of the plugin, sorted by name (equal names keep their
// order and are not merged). A skill root, a skill folder or a SKILL.md
// that is a link fails the search, naming it: the copy would lose it.
base::Result<std::vector<SkillCandidate>> find_agent_skills(const std::filesystem::path& root,
                                                            const OpenPluginsManifest& manifest);

}  // namespace nuvex::plugins
