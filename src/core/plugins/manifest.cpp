#include "core/plugins/manifest.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/file.hpp"
#include "base/utf8.hpp"
#include "core/sources/frontmatter.hpp"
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

}  // namespace

bool is_regular_file_followed(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_folder(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::optional<fs::path> manifest_path(const fs::path& root) {
  for (const char* relative : {".nuvex-plugin/plugin.json", ".plugin/plugin.json", "plugin.json"})
    if (is_regular_file_followed(root / relative)) return root / relative;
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
    const std::string text = NUVEX_TRY(base::read_file(*path));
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
  if (!is_regular_file_followed(file)) return {};
  // The safe reader: a SKILL.md that is itself a link, or that sits behind
  // a linked folder below its own, is refused rather than followed.
  const std::string text = NUVEX_TRY(sources::read_source_path(file));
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
    if (!is_folder(folder)) continue;
    NUVEX_TRY(collect_skill_candidate(root, folder, out));
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr)
      return std::unexpected(base::Error("Failed to list " + base::quoted_path(folder) + ": " + std::strerror(errno)));
    std::vector<fs::path> children;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      const std::string_view name = entry->d_name;
      if (name != "." && name != ".." && is_folder(folder / std::string(name)))
        children.push_back(folder / std::string(name));
      errno = 0;
    }
    const int listing_error = errno;
    ::closedir(dir);
    if (listing_error != 0)
      return std::unexpected(
          base::Error("Failed to list " + base::quoted_path(folder) + ": " + std::strerror(listing_error)));
    for (const auto& child : children) NUVEX_TRY(collect_skill_candidate(root, child, out));
  }
  if (!manifest.skills && !is_folder(root / "skills")) NUVEX_TRY(collect_skill_candidate(root, root, out));
  std::ranges::stable_sort(out, {}, &SkillCandidate::name);
  return out;
}

}  // namespace nuvex::plugins
