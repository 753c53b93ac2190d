#include "core/plugins/manifest.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/contained_file.hpp"
#include "base/file.hpp"
#include "base/folder.hpp"
#include "base/utf8.hpp"
#include "core/sources/skill_file.hpp"

namespace nuvex::plugins {
namespace {

namespace fs = std::filesystem;

// The path's components without "." and empty pieces (a trailing "/"), so
// that equal folders written differently compare equal.
std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  bool first = true;
  for (const auto& piece : path) {
    const std::string& text = piece.native();
    if (text.empty() || (text == "." && !first)) continue;
    first = false;
    out.push_back(text);
  }
  return out;
}

std::optional<std::string> optional_text(const base::Json& doc, const char* key) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

base::Result<OpenPluginsManifest> parse_manifest(std::string_view text) {
  const base::Json doc = NUVEX_TRY(base::parse_json(text));
  if (!doc.is_object()) return std::unexpected(base::invalid_type(doc, "struct OpenPluginsManifest"));
  OpenPluginsManifest out;
  for (const char* key : {"name", "version"}) {
    auto it = doc.find(key);
    if (it != doc.end() && !it->is_null() && !it->is_string())
      return std::unexpected(base::invalid_type(*it, "a string").context(std::string(key)));
  }
  if (auto name = optional_text(doc, "name")) out.name = std::move(*name);
  out.version = optional_text(doc, "version");
  if (auto it = doc.find("skills"); it != doc.end() && !it->is_null()) out.skills = *it;
  if (auto it = doc.find("mcpServers"); it != doc.end() && !it->is_null()) out.mcp_servers = *it;
  return out;
}

std::string folder_name(const fs::path& root) {
  const auto pieces = components(root);
  if (pieces.empty()) return "plugin";
  const std::string& last = pieces.back();
  if (last == "." || last == ".." || last == "/" || !base::is_valid_utf8(last)) return "plugin";
  return last;
}

base::Result<std::vector<std::string>> string_list(const base::Json& array) {
  std::vector<std::string> out;
  for (const auto& item : array) {
    if (!item.is_string()) return base::fail("Open Plugins component paths must be strings");
    out.push_back(item.get<std::string>());
  }
  return out;
}

PluginEntry entry_kind(mode_t mode) {
  if (S_ISREG(mode)) return PluginEntry::File;
  if (S_ISDIR(mode)) return PluginEntry::Folder;
  if (S_ISLNK(mode)) return PluginEntry::Link;
  return PluginEntry::Other;
}

// The names of `path` below `root`; none when it does not lie below it.
std::optional<std::vector<std::string>> names_below(const fs::path& root, const fs::path& path) {
  const auto base_pieces = components(root);
  auto pieces = components(path);
  if (pieces.size() < base_pieces.size() || !std::equal(base_pieces.begin(), base_pieces.end(), pieces.begin()))
    return std::nullopt;
  pieces.erase(pieces.begin(), pieces.begin() + static_cast<std::ptrdiff_t>(base_pieces.size()));
  if (std::ranges::any_of(pieces, [](const std::string& name) { return name == "." || name == ".."; }))
    return std::nullopt;
  return pieces;
}

// `path` below `root` as reached there: the open folder that holds it (the
// root itself when `name` is empty) and what it is. Each folder on the way
// is looked at before it is opened and opened without following a link, so
// a link (or a name that is none of a folder's) ends the walk there.
struct Reached {
  base::Fd folder;
  std::string name;
  PluginEntry kind = PluginEntry::Missing;
  fs::path link;  // the link met, for a Link
};

Reached reach(const fs::path& root, const fs::path& path) {
  Reached out;
  const auto names = names_below(root, path);
  if (!names) {
    out.kind = PluginEntry::Other;
    return out;
  }
  auto folder = base::open_folder(root, base::LinkAtEnd::Follow);
  if (!folder) return out;
  out.folder = std::move(*folder);
  out.kind = PluginEntry::Folder;
  out.link = root;
  for (std::size_t i = 0; i < names->size(); ++i) {
    const std::string& name = (*names)[i];
    out.link /= name;
    const auto st = base::status_at(out.folder.get(), name);
    out.kind = st ? entry_kind(st->st_mode) : PluginEntry::Missing;
    if (i + 1 == names->size()) {
      out.name = name;
      break;
    }
    if (out.kind != PluginEntry::Folder) return out;
    auto next = base::open_folder_at(out.folder.get(), name);
    // Swapped for something else since it was looked at.
    if (!next) {
      out.kind = PluginEntry::Link;
      return out;
    }
    out.folder = std::move(*next);
  }
  return out;
}

base::Error through_link(const fs::path& path, const fs::path& link) {
  std::string text = "Refusing to read " + base::quoted_path(path) + ": ";
  text += same_components(path, link) ? std::string("it") : base::quoted_path(link);
  return base::Error(text + " is a symbolic link, which a plugin's files are never read through");
}

// The kinds of what the plugin folder `folder`, as reached, holds, by name,
// in listing order; links are not followed.
base::Result<std::vector<std::pair<std::string, PluginEntry>>> list_reached(Reached reached, const fs::path& folder) {
  const auto failed = [&](const base::Error& error) {
    return std::unexpected(base::Error("Failed to list " + base::quoted_path(folder) + ": " + error.message()));
  };
  if (reached.kind == PluginEntry::Link) return std::unexpected(through_link(folder, reached.link));
  base::Fd dir;
  if (reached.name.empty()) {
    dir = std::move(reached.folder);
  } else {
    auto opened = base::open_folder_at(reached.folder.get(), reached.name);
    if (!opened) return failed(opened.error());
    dir = std::move(*opened);
  }
  auto names = base::list_folder(dir.get());
  if (!names) return failed(names.error());
  std::vector<std::pair<std::string, PluginEntry>> out;
  for (auto& name : *names) {
    const auto st = base::status_at(dir.get(), name);
    const PluginEntry kind = st ? entry_kind(st->st_mode) : PluginEntry::Missing;
    out.emplace_back(std::move(name), kind);
  }
  return out;
}

// The text of the regular file `path`, as reached; see read_plugin_file.
base::Result<std::string> read_reached(Reached reached, const fs::path& path) {
  const auto failed = [&](const base::Error& error) {
    return std::unexpected(base::Error("Failed to read " + base::quoted_path(path) + ": " + error.message()));
  };
  if (reached.kind == PluginEntry::Link) return std::unexpected(through_link(path, reached.link));
  if (reached.kind != PluginEntry::File || reached.name.empty())
    return std::unexpected(base::Error("Failed to read " + base::quoted_path(path) + ": not a regular file"));
  auto fd = base::open_at(reached.folder.get(), reached.name, O_RDONLY | O_NONBLOCK);
  if (!fd) {
    if (base::file_error_code(fd.error()) == std::errc::too_many_symbolic_link_levels)
      return std::unexpected(through_link(path, path));
    return failed(fd.error());
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(base::Error("Failed to read " + base::quoted_path(path) + ": not a regular file"));
  auto text = base::read_opened_file(std::move(*fd), base::ReadLimit::Bytes, base::kSourceFileMaxBytes);
  if (!text) return failed(text.error());
  return std::move(*text);
}

}  // namespace

PluginEntry plugin_entry(const fs::path& root, const fs::path& path) { return reach(root, path).kind; }

base::Result<std::string> read_plugin_file(const fs::path& root, const fs::path& path) {
  return read_reached(reach(root, path), path);
}

std::optional<fs::path> manifest_path(const fs::path& root) {
  for (const char* relative : {".nuvex-plugin/plugin.json", ".plugin/plugin.json", "plugin.json"})
    if (plugin_entry(root, root / relative) == PluginEntry::File) return root / relative;
  return std::nullopt;
}

std::optional<std::string> name_from_source(std::string_view source) {
  for (;;) {
    while (source.ends_with('/')) source.remove_suffix(1);
    if (!source.ends_with(".git")) break;
    source.remove_suffix(4);
  }
  while (!source.empty()) {
    const auto slash = source.rfind('/');
    const std::string_view piece = slash == std::string_view::npos ? source : source.substr(slash + 1);
    if (!piece.empty()) return std::string(piece);
    source = source.substr(0, slash);
  }
  return std::nullopt;
}

base::Result<OpenPluginsManifest> read_manifest(const fs::path& root, std::string_view source) {
  OpenPluginsManifest manifest;
  if (auto path = manifest_path(root)) {
    const std::string text = NUVEX_TRY(read_plugin_file(root, *path));
    auto parsed = parse_manifest(text);
    if (!parsed) return std::unexpected(std::move(parsed).error().context("Failed to parse " + path->string()));
    manifest = std::move(*parsed);
  }
  if (manifest.name.empty()) {
    auto derived = name_from_source(source);
    manifest.name = derived ? std::move(*derived) : folder_name(root);
  }
  return manifest;
}

base::Result<ComponentPaths> parse_component_paths(const base::Json& value) {
  ComponentPaths out;
  if (value.is_null()) return out;
  if (value.is_string()) {
    out.paths.push_back(value.get<std::string>());
    return out;
  }
  if (value.is_array()) {
    out.paths = NUVEX_TRY(string_list(value));
    return out;
  }
  if (value.is_object()) {
    if (auto it = value.find("paths"); it != value.end()) {
      if (it->is_string()) out.paths.push_back(it->get<std::string>());
      else if (it->is_array()) out.paths = NUVEX_TRY(string_list(*it));
      else return base::fail("Open Plugins component paths must be a string or array of strings");
    }
    if (auto it = value.find("exclusive"); it != value.end()) {
      if (!it->is_boolean()) return base::fail("Open Plugins component exclusive setting must be a boolean");
      out.exclusive = it->get<bool>();
    }
    return out;
  }
  return base::fail("Open Plugins component paths must be a string, array, or object");
}

base::Result<std::string> validate_relative_plugin_path(std::string_view path) {
  if (!path.starts_with("./"))
    return base::fail("Open Plugins component paths must start with './': " + std::string(path));
  const fs::path p{std::string(path)};
  const bool escapes = p.is_absolute() || std::ranges::any_of(p, [](const fs::path& piece) { return piece == ".."; });
  if (escapes) return base::fail("Open Plugins component paths must stay within the plugin: " + std::string(path));
  return std::string(path);
}

bool same_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

std::vector<fs::path> dedupe_paths(std::vector<fs::path> paths) {
  std::vector<fs::path> out;
  std::vector<std::vector<std::string>> seen;
  for (auto& path : paths) {
    auto key = components(path);
    if (std::ranges::find(seen, key) != seen.end()) continue;
    seen.push_back(std::move(key));
    out.push_back(std::move(path));
  }
  return out;
}

base::Result<std::vector<fs::path>> skill_root_directories(const fs::path& root,
                                                           const std::optional<base::Json>& skills) {
  std::vector<fs::path> out;
  if (!skills) {
    out.push_back(root / "skills");
    return out;
  }
  const ComponentPaths listed = NUVEX_TRY(parse_component_paths(*skills));
  if (!listed.exclusive) out.push_back(root / "skills");
  for (const auto& path : listed.paths) out.push_back(root / NUVEX_TRY(validate_relative_plugin_path(path)));
  return dedupe_paths(std::move(out));
}

base::Result<void> collect_skill_candidate(const fs::path& root, const fs::path& folder,
                                           std::vector<SkillCandidate>& out) {
  const fs::path file = folder / "SKILL.md";
  Reached reached = reach(root, file);
  if (reached.kind == PluginEntry::Link) return std::unexpected(through_link(file, reached.link));
  if (reached.kind != PluginEntry::File) return {};
  const std::string text = NUVEX_TRY(read_reached(std::move(reached), file));
  SkillCandidate candidate;
  if (auto name = sources::skill_frontmatter_name(text)) {
    candidate.name = std::move(*name);
  } else {
    const auto pieces = components(folder);
    const bool usable = !pieces.empty() && base::is_valid_utf8(pieces.back());
    candidate.name = usable ? pieces.back() : "unnamed";
  }
  const auto base_pieces = components(root);
  const auto pieces = components(folder);
  if (pieces.size() < base_pieces.size() || !std::equal(base_pieces.begin(), base_pieces.end(), pieces.begin()))
    return base::fail("Skill folder " + base::quoted_path(folder) + " lies outside the plugin " +
                      base::quoted_path(root));
  for (auto it = pieces.begin() + static_cast<std::ptrdiff_t>(base_pieces.size()); it != pieces.end(); ++it)
    candidate.relative_path /= *it;
  out.push_back(std::move(candidate));
  return {};
}

base::Result<std::vector<SkillCandidate>> find_agent_skills(const fs::path& root, const OpenPluginsManifest& manifest) {
  std::vector<SkillCandidate> out;
  for (const auto& folder : NUVEX_TRY(skill_root_directories(root, manifest.skills))) {
    Reached reached = reach(root, folder);
    if (reached.kind == PluginEntry::Link) return std::unexpected(through_link(folder, reached.link));
    if (reached.kind != PluginEntry::Folder) continue;
    NUVEX_TRY(collect_skill_candidate(root, folder, out));
    std::vector<fs::path> children;
    for (const auto& [name, child] : NUVEX_TRY(list_reached(std::move(reached), folder))) {
      if (child == PluginEntry::Link) return std::unexpected(through_link(folder / name, folder / name));
      if (child == PluginEntry::Folder) children.push_back(folder / name);
    }
    for (const auto& child : children) NUVEX_TRY(collect_skill_candidate(root, child, out));
  }
  if (!manifest.skills && plugin_entry(root, root / "skills") != PluginEntry::Folder)
    NUVEX_TRY(collect_skill_candidate(root, root, out));
  std::ranges::stable_sort(out, {}, &SkillCandidate::name);
  return out;
}

}  // namespace nuvex::plugins
