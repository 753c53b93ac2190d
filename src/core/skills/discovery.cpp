#include "core/skills/discovery.hpp"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include "base/contained_file.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/plugins/skill_dirs.hpp"
#include "core/sources/skill_file.hpp"
#include "store/config/config.hpp"
#include "store/config/paths.hpp"

namespace nuvex::skills {

namespace {

namespace fs = std::filesystem;
using protocol_types::SourceEntry;

constexpr std::string_view kSkillFile = "SKILL.md";

std::mutex& plugin_source_mutex() {
  static std::mutex mutex;
  return mutex;
}
// The enabled plugins' skill folders, unless a test installs its own.
std::vector<PluginSkillDir> enabled_plugin_folders(const std::optional<fs::path>& project_dir,
                                                   const config::Config& config) {
  std::vector<PluginSkillDir> out;
  for (auto& [folder, scope] : plugins::enabled_plugin_skill_dirs_with_config(project_dir, config))
    out.emplace_back(std::move(folder), scope == plugins::PluginScope::Global);
  return out;
}
std::shared_ptr<const PluginSkillDirsSource>& plugin_source() {
  static std::shared_ptr<const PluginSkillDirsSource> source =
      std::make_shared<PluginSkillDirsSource>(enabled_plugin_folders);
  return source;
}

bool is_vcs_folder(std::string_view name) { return name == ".git" || name == ".hg" || name == ".svn"; }

std::optional<fs::path> resolved_path(const fs::path& path) {
  std::error_code ec;
  auto out = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return out;
}

bool is_directory_followed(const fs::directory_entry& entry) {
  std::error_code ec;
  return entry.is_directory(ec);
}
bool is_regular_followed(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// A SKILL.md found by the walk: its path under the search folder as given,
// and the canonical form of its folder.
struct FoundSkillFile {
  fs::path file;
  fs::path canonical_folder;
};

// The SKILL.md files below one search folder. The walk is bounded in depth
// and entries; past the entry bound it warns once and gives what it found.
//
// It keeps each folder's listing (the entries' own types, as the listing
// gave them), so the supporting files of a skill are gathered without
// listing its folders a second time.
//
// A plugin's folder holds a repository's content: there a link is neither
// entered nor read, so the walk stays inside the plugin.
class SkillFileWalk {
 public:
  SkillFileWalk(const fs::path& root, bool follow_links) : root_(root), follow_links_(follow_links) {}

  std::vector<FoundSkillFile> run() {
    if (auto resolved = resolved_path(root_)) {
      resolved_root_ = *resolved;
      walk(root_, *resolved, 0);
    }
    return std::move(found_);
  }

  // The SKILL.md of a found skill, read without following a link below its
  // canonical folder. A folder below the search folder's canonical form is
  // reached from that folder, opened once for the whole search folder.
  base::Result<std::string> read_skill_file(const FoundSkillFile& found) {
    const fs::path relative = found.canonical_folder.lexically_relative(resolved_root_);
    const bool below = !relative.empty() && *relative.begin() != "..";
    if (below && !base_) {
      if (auto opened = base::ContainedBase::open(resolved_root_)) base_ = std::move(*opened);
    }
    if (!below || !base_) return base::read_source_file(found.canonical_folder, fs::path(kSkillFile));
    return base_->read_source_file(relative / kSkillFile);
  }

  // Only entries that are regular files themselves count: a link is not
  // loadable below the skill folder, so it is not offered, and a linked
  // folder is not entered. A folder with its own SKILL.md is another skill.
  void collect_supporting(const fs::path& folder, const fs::path& relative, const fs::path& recorded,
                          std::vector<std::string>& out) const {
    auto listed = listings_.find(folder.native());
    if (listed == listings_.end()) return collect_supporting_listing(folder, relative, recorded, out);
    for (const auto& entry : listed->second) {
      if (entry.kind == Kind::Directory) {
        const fs::path path = folder / entry.name;
        if (is_vcs_folder(entry.name) || holds_skill_file(path)) continue;
        collect_supporting(path, relative / entry.name, recorded, out);
      } else if (entry.kind == Kind::Regular && entry.name != kSkillFile) {
        out.push_back(base::to_valid_utf8((recorded / relative / entry.name).native()));
      }
    }
  }

 private:
  enum class Kind { Regular, Directory, Link, Other };
  struct Listed {
    std::string name;
    Kind kind;
  };

  static Kind own_kind(const fs::directory_entry& entry) {
    std::error_code ec;
    if (entry.is_symlink(ec) || ec) return Kind::Link;
    if (entry.is_directory(ec)) return Kind::Directory;
    if (entry.is_regular_file(ec)) return Kind::Regular;
    return Kind::Other;
  }

  // A folder the walk listed in full tells from its listing; any other is
  // asked.
  bool holds_skill_file(const fs::path& folder) const {
    if (listings_.contains(folder.native())) return skill_folders_.contains(folder.native());
    return is_regular_followed(folder / kSkillFile);
  }

  // The same, for a folder the walk did not list in full.
  void collect_supporting_listing(const fs::path& folder, const fs::path& relative, const fs::path& recorded,
                                  std::vector<std::string>& out) const {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return;
      const Kind kind = own_kind(*it);
      const fs::path name = it->path().filename();
      if (kind == Kind::Directory) {
        if (is_vcs_folder(name.native()) || holds_skill_file(it->path())) continue;
        collect_supporting(it->path(), relative / name, recorded, out);
      } else if (kind == Kind::Regular && name != kSkillFile) {
        out.push_back(base::to_valid_utf8((recorded / relative / name).native()));
      }
    }
  }

  // `resolved` is `folder`'s canonical form. A folder that is no link
  // below a resolved one resolves to that one plus its name, so only links
  // cost a resolution.
  void walk(const fs::path& folder, const fs::path& resolved, std::size_t depth) {
    if (stopped_ || !visited_.insert(resolved.native()).second) return;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    std::vector<Listed> listing;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return;
      if (++entries_ > kMaxSearchEntries) {
        stopped_ = true;
        base::log::warn(fmt::format("Skill search in {} stopped after {} entries", base::to_valid_utf8(root_.native()),
                                    kMaxSearchEntries));
        return;
      }
      const fs::path& path = it->path();
      const Kind kind = own_kind(*it);
      // The entry's name is what follows the folder in its path; taking it
      // as text spares splitting the path for each entry.
      std::string name = path.native().substr(path.native().rfind('/') + 1);
      const bool is_folder =
          kind == Kind::Directory || (follow_links_ && kind == Kind::Link && is_directory_followed(*it));
      if (is_folder) {
        if (!is_vcs_folder(name) && depth < kMaxSearchDepth) {
          if (kind != Kind::Link) {
            walk(path, resolved / name, depth + 1);
          } else if (auto target = resolved_path(path)) {
            walk(path, *target, depth + 1);
          }
          if (stopped_) return;
        }
      } else if (name == kSkillFile &&
                 (kind == Kind::Regular || (follow_links_ && kind == Kind::Link && is_regular_followed(path)))) {
        found_.push_back({path, resolved});
        skill_folders_.insert(folder.native());
      }
      listing.push_back({std::move(name), kind});
    }
    listings_.emplace(folder.native(), std::move(listing));
  }

  fs::path root_;
  bool follow_links_;
  fs::path resolved_root_;
  std::optional<base::ContainedBase> base_;
  std::unordered_set<std::string> visited_;
  std::vector<FoundSkillFile> found_;
  std::unordered_map<std::string, std::vector<Listed>> listings_;
  std::unordered_set<std::string> skill_folders_;
  std::size_t entries_ = 0;
  bool stopped_ = false;
};

std::optional<SourceEntry> read_skill(SkillFileWalk& walk, const FoundSkillFile& found, const SkillDirectory& dir) {
  const fs::path& file = found.file;
  const fs::path folder = dir.from_plugin ? file.parent_path() : found.canonical_folder;
  auto text = walk.read_skill_file(found);
  if (!text) {
    base::log::warn(
        fmt::format("Failed to read skill file {}: {}", base::to_valid_utf8(file.native()), text.error().message()));
    return std::nullopt;
  }
  auto entry = sources::parse_skill_content(*text, folder, dir.global, dir.writable);
  if (!entry) return std::nullopt;
  return entry;
}

bool lies_inside(const fs::path& path, const fs::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end(); ++b, ++p) {
    if (b->empty()) continue;
    if (p == path.end() || *p != *b) return false;
  }
  return true;
}

std::unexpected<sources::SourceError> not_found(std::string_view path) {
  return sources::invalid(fmt::format("Source \"{}\" not found", path));
}

}  // namespace

void set_plugin_skill_dirs_source(PluginSkillDirsSource source) {
  if (!source) source = enabled_plugin_folders;
  auto next = std::make_shared<const PluginSkillDirsSource>(std::move(source));
  std::lock_guard lock(plugin_source_mutex());
  plugin_source() = std::move(next);
}

std::vector<PluginSkillDir> plugin_skill_dirs(const std::optional<fs::path>& project_dir,
                                              const config::Config& config) {
  std::shared_ptr<const PluginSkillDirsSource> source;
  {
    std::lock_guard lock(plugin_source_mutex());
    source = plugin_source();
  }
  if (!*source) return {};
  return (*source)(project_dir, config);
}

std::vector<SkillDirectory> all_skill_dirs_with_config(const std::optional<fs::path>& project_dir,
                                                       const config::Config& config) {
  std::vector<SkillDirectory> dirs;
  if (project_dir) {
    for (const char* base : {".agents", ".nuvex", ".claude"})
      dirs.push_back({*project_dir / base / "skills", false, true, false});
  }
  const auto plugins = plugin_skill_dirs(project_dir, config);
  for (const auto& [path, global] : plugins)
    if (!global) dirs.push_back({path, false, false, true});
  const auto home = config::Paths::home_dir();
  if (home) dirs.push_back({*home / ".agents" / "skills", true, true, false});
  dirs.push_back({config::Paths::config_dir() / "skills", true, true, false});
  if (home) {
    dirs.push_back({*home / ".claude" / "skills", true, true, false});
    dirs.push_back({*home / ".config" / "agents" / "skills", true, true, false});
  }
  for (const auto& [path, global] : plugins)
    if (global) dirs.push_back({path, true, true, true});
  return dirs;
}

namespace {

// Compiled in, so parsed once: parsing their front matter on every discovery
// (each model call asks) cost more than the walk of the search folders.
const std::vector<SourceEntry>& builtin_skill_entries() {
  static const std::vector<SourceEntry> entries = [] {
    std::vector<SourceEntry> out;
    for (const auto& builtin : builtin_skill_files()) {
      if (!builtin.name.ends_with(".md") || !base::is_valid_utf8(builtin.text)) continue;
      auto entry = sources::parse_skill_content(builtin.text, {}, true, true);
      if (!entry) continue;
      entry->type = protocol_types::SourceType::BuiltinSkill;
      entry->path = std::string(kBuiltinSkillPrefix) + entry->name;
      out.push_back(std::move(*entry));
    }
    return out;
  }();
  return entries;
}

}  // namespace

std::vector<SourceEntry> discover_skills_with_config(const std::optional<fs::path>& project_dir,
                                                     const config::Config& config) {
  std::set<std::string> seen;
  std::vector<SourceEntry> out;
  for (const auto& dir : all_skill_dirs_with_config(project_dir, config)) {
    SkillFileWalk walk(dir.path, !dir.from_plugin);
    for (const auto& found : walk.run()) {
      const fs::path& file = found.file;
      auto entry = read_skill(walk, found, dir);
      if (!entry || seen.contains(entry->name)) continue;
      // The supporting files are listed under the folder recorded for the
      // skill, walked from where it was found.
      walk.collect_supporting(file.parent_path(), {}, fs::path(entry->path), entry->supporting_files);
      seen.insert(entry->name);
      out.push_back(std::move(*entry));
    }
  }
  for (const auto& entry : builtin_skill_entries()) {
    if (seen.contains(entry.name)) continue;
    seen.insert(entry.name);
    out.push_back(entry);
  }
  return out;
}

std::vector<SourceEntry> list_installed_skills(const std::optional<fs::path>& project_dir) {
  std::optional<fs::path> project = project_dir;
  if (!project) {
    std::error_code ec;
    auto cwd = fs::current_path(ec);
    if (!ec) project = cwd;
  }
  return discover_skills_with_config(project, config::Config::global());
}

std::optional<fs::path> global_skills_dir() {
  auto home = config::Paths::home_dir();
  if (!home) return std::nullopt;
  return *home / ".agents" / "skills";
}

sources::SourceResult<fs::path> skill_base_dir(bool global, const std::optional<std::string>& project_dir) {
  if (global) {
    auto dir = global_skills_dir();
    if (!dir) return sources::failed("Could not determine home directory");
    return *dir;
  }
  if (!project_dir) return sources::invalid("projectDir is required when global is false");
  if (base::trim_white_space(*project_dir).empty())
    return sources::invalid("projectDir must not be empty when global is false");
  return fs::path(*project_dir) / ".agents" / "skills";
}

fs::path canonicalize_or_original(const fs::path& path) {
  auto resolved = resolved_path(path);
  return resolved ? *resolved : path;
}

bool is_global_skill_dir(const fs::path& path) {
  auto dir = global_skills_dir();
  if (!dir) return false;
  return lies_inside(canonicalize_or_original(path), canonicalize_or_original(*dir));
}

sources::SourceResult<fs::path> resolve_discoverable_skill_dir(std::string_view path) {
  if (path.empty()) return sources::invalid("Source path must not be empty");
  const fs::path given(path);
  const bool in_shared_plugins = lies_inside(given, config::Paths::shared_plugins_dir());
  if (!in_shared_plugins) {
    for (fs::path p = given; !p.empty(); p = p.parent_path()) {
      if (p.filename() == "plugins" && p.parent_path().filename() == ".agents") return not_found(path);
      if (p == p.parent_path()) break;
    }
  }
  auto resolved = resolved_path(given);
  if (!resolved) return not_found(path);
  auto& config = config::Config::global();
  if (!in_shared_plugins) {
    for (const auto& dir : plugins::configured_project_plugin_skill_dirs(config))
      if (lies_inside(*resolved, canonicalize_or_original(dir))) return not_found(path);
  }
  bool candidate = false;
  std::vector<fs::path> roots;
  if (auto home = config::Paths::home_dir()) roots.push_back(*home / ".agents" / "skills");
  roots.push_back(config::Paths::config_dir() / "skills");
  if (auto home = config::Paths::home_dir()) {
    roots.push_back(*home / ".claude" / "skills");
    roots.push_back(*home / ".config" / "agents" / "skills");
  }
  for (const auto& [dir, global] : plugin_skill_dirs(std::nullopt, config))
    if (global) roots.push_back(dir);
  for (const auto& root : roots)
    if (lies_inside(canonicalize_or_original(*resolved), canonicalize_or_original(root))) candidate = true;
  if (!candidate) {
    for (fs::path p = *resolved; !p.empty(); p = p.parent_path()) {
      const auto parent = p.parent_path().filename();
      if (p.filename() == "skills" && (parent == ".claude" || parent == ".agents" || parent == ".nuvex")) {
        candidate = true;
        break;
      }
      if (p == p.parent_path()) break;
    }
  }
  std::error_code ec;
  if (!candidate || !fs::is_directory(*resolved, ec) || !is_regular_followed(*resolved / kSkillFile))
    return not_found(path);
  return *resolved;
}

}  // namespace nuvex::skills
