#include "core/sources/projects.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <utility>

#include "base/contained_file.hpp"
#include "base/utf8.hpp"
#include "core/sources/frontmatter.hpp"
#include "core/sources/skill_file.hpp"
#include "store/config/paths.hpp"

namespace nuvex::sources {

namespace fs = std::filesystem;
using protocol_types::SourceEntry;
using protocol_types::SourceType;

namespace {

// `path` equals `folder` or lies below it, compared by whole components.
bool lies_within(const fs::path& path, const fs::path& folder) {
  auto [folder_end, path_at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  if (folder_end == folder.end()) return true;
  // A trailing separator of the folder reads as one empty last component.
  return std::next(folder_end) == folder.end() && folder_end->empty();
}

}  // namespace

fs::path projects_dir() { return config::Paths::data_dir() / "projects"; }

fs::path project_file_path(std::string_view slug) { return projects_dir() / (std::string(slug) + ".md"); }

namespace {

std::optional<std::string> project_slug(const fs::path& file) {
  std::string slug = file.stem().string();
  if (slug.empty() || !base::is_valid_utf8(slug)) return std::nullopt;
  return slug;
}

SourceEntry project_entry_from_text(const fs::path& file, std::string slug, const std::string& text) {
  auto parsed = parse_project_frontmatter(text);
  SourceEntry entry;
  entry.type = SourceType::Project;
  entry.description = std::move(parsed.frontmatter.description);
  entry.content = std::move(parsed.body);
  entry.path = base::to_valid_utf8(file.string());
  entry.global = true;
  entry.writable = true;
  entry.properties = std::move(parsed.frontmatter.properties);
  const std::string title = parsed.frontmatter.name.empty() ? slug : parsed.frontmatter.name;
  if (title != slug) entry.properties["title"] = title;
  entry.name = std::move(slug);
  return entry;
}

}  // namespace

std::optional<SourceEntry> project_entry_from_file(const fs::path& file) {
  auto slug = project_slug(file);
  if (!slug) return std::nullopt;
  auto text = read_source_path(file);
  if (!text) return std::nullopt;
  return project_entry_from_text(file, std::move(*slug), *text);
}

SourceResult<std::vector<SourceEntry>> read_project_dir() {
  const fs::path dir = projects_dir();
  std::error_code ec;
  if (!fs::exists(dir, ec) || ec) return std::vector<SourceEntry>{};
  fs::directory_iterator it(dir, ec);
  if (ec) return failed("Failed to read projects dir: " + ec.message());
  // One opened folder for the whole listing: each file is then read by name
  // under it (never through a link), without resolving the folder again.
  std::optional<base::ContainedBase> folder;
  if (const fs::path canonical_dir = fs::canonical(dir, ec); !ec) {
    if (auto opened = base::ContainedBase::open(canonical_dir)) folder = std::move(*opened);
  }
  ec.clear();
  std::vector<SourceEntry> entries;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& path = it->path();
    if (path.extension() != ".md") continue;
    if (!folder) {
      if (auto entry = project_entry_from_file(path)) entries.push_back(std::move(*entry));
      continue;
    }
    auto slug = project_slug(path);
    if (!slug) continue;
    auto text = folder->read_source_file(path.filename());
    if (!text) continue;
    entries.push_back(project_entry_from_text(path, std::move(*slug), *text));
  }
  return entries;
}

ProjectResult read_project(std::string_view slug) {
  if (auto valid = validate_skill_name(slug); !valid) return std::unexpected(valid.error());
  const fs::path file = project_file_path(slug);
  std::error_code ec;
  if (!fs::exists(file, ec) || ec) return invalid(fmt::format("Project \"{}\" not found", slug));
  auto entry = project_entry_from_file(file);
  if (!entry) return failed("Failed to read project file");
  return std::move(*entry);
}

std::vector<std::string> project_working_dirs(std::string_view slug) {
  auto project = read_project(slug);
  if (!project) return {};
  auto found = project->properties.find("workingDirs");
  if (found == project->properties.end() || !found->second.is_array()) return {};
  std::vector<std::string> dirs;
  for (const auto& item : found->second) {
    if (!item.is_string()) return {};
    dirs.push_back(item.get<std::string>());
  }
  return dirs;
}

SourceResult<fs::path> resolve_project_path(std::string_view path_text) {
  auto not_found = [&] { return invalid(fmt::format("Project source \"{}\" not found", path_text)); };
  std::error_code ec;
  const fs::path canonical = fs::canonical(fs::path(std::string(path_text)), ec);
  if (ec) return not_found();
  fs::path folder = fs::canonical(projects_dir(), ec);
  if (ec) folder = projects_dir();
  if (!lies_within(canonical, folder))
    return invalid(fmt::format("Path \"{}\" is not a project source", canonical.string()));
  if (canonical.extension() != ".md") return invalid(fmt::format("Path \"{}\" is not a markdown file", path_text));
  if (!fs::is_regular_file(canonical, ec)) return not_found();
  return canonical;
}

std::map<std::string, base::Json> read_existing_project_properties(const fs::path& file) {
  auto text = read_source_path(file);
  if (!text) return {};
  return parse_project_frontmatter(*text).frontmatter.properties;
}

}  // namespace nuvex::sources
