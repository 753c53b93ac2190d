#include "core/source_ops/editing.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>
#include <variant>

#include "base/contained_file.hpp"
#include "base/file.hpp"
#include "base/utf8.hpp"
#include "core/skills/discovery.hpp"
#include "core/sources/editing.hpp"
#include "core/sources/frontmatter.hpp"
#include "core/sources/listing.hpp"
#include "core/sources/projects.hpp"
#include "core/sources/skill_file.hpp"

namespace nuvex::source_ops {
namespace fs = std::filesystem;

namespace {

using sources::failed;
using sources::invalid;
using Entry = SourceResult<SourceEntry>;

std::string path_text(const fs::path& path) { return base::to_valid_utf8(path.native()); }

// Anything at all at `path`, a dangling link included.
bool taken(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

std::unexpected<SourceError> already_exists(std::string_view name) {
  return invalid(fmt::format("A source named \"{}\" already exists", name));
}

std::optional<SourceError> refuse_mutation(SourceType type) {
  if (type == SourceType::BuiltinSkill || type == SourceType::Recipe || type == SourceType::Subrecipe)
    return SourceError{sources::SourceErrorKind::Invalid, fmt::format("Source type '{}' is not supported for mutation.",
                                                                      protocol_types::display_name(type))};
  return std::nullopt;
}

std::string project_title(std::string_view name, const Properties& properties) {
  const auto title = properties.find("title");
  return title != properties.end() && title->second.is_string() ? title->second.get<std::string>()
                                                                 : std::string(name);
}

Entry create_skill(std::string_view name, std::string_view description, std::string_view content, bool global,
                   const std::optional<std::string>& project_dir, const Properties& properties) {
  if (auto valid = sources::validate_skill_name(name); !valid) return std::unexpected(valid.error());
  auto base = skills::skill_base_dir(global, project_dir);
  if (!base) return std::unexpected(base.error());
  const fs::path folder = *base / std::string(name);
  if (taken(folder)) return already_exists(name);
  // The text first: one that cannot be written leaves no empty folder behind.
  auto text = sources::build_skill_md(name, description, content, properties);
  if (!text) return std::unexpected(text.error());

  std::error_code ec;
  fs::create_directories(*base, ec);
  if (ec) return failed(fmt::format("Failed to create source directory: {}: {}", path_text(*base), ec.message()));
  // The folder itself is made here and nowhere else: one that appeared since
  // the test above is somebody else's.
  if (!fs::create_directory(folder, ec)) {
    if (!ec) return already_exists(name);
    return failed(fmt::format("Failed to create source directory: {}: {}", path_text(folder), ec.message()));
  }
  const auto canonical = fs::canonical(folder, ec);
  if (ec) return failed(fmt::format("Failed to write SKILL.md: {}: {}", path_text(folder), ec.message()));
  if (auto written = base::create_source_file(canonical, "SKILL.md", *text); !written)
    return failed("Failed to write SKILL.md: " + written.error().message());
  return sources::skill_source_entry(std::string(name), std::string(description), std::string(content),
                                     path_text(folder), global, properties);
}

Entry create_project(std::string_view name, std::string_view description, std::string_view content,
                     const Properties& properties) {
  if (auto valid = sources::validate_skill_name(name); !valid) return std::unexpected(valid.error());
  const fs::path dir = sources::projects_dir();
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return failed(fmt::format("Failed to create projects dir: {}: {}", path_text(dir), ec.message()));
  const fs::path file = sources::project_file_path(name);
  if (taken(file)) return already_exists(name);
  auto text = sources::build_source_markdown(project_title(name, properties), description, content, properties);
  if (!text) return std::unexpected(text.error());
  const auto canonical = fs::canonical(dir, ec);
  if (ec) return failed(fmt::format("Failed to write project file: {}: {}", path_text(dir), ec.message()));
  if (auto created = base::create_source_file(canonical, file.filename(), *text); !created) {
    if (base::file_error_code(created.error()) == std::errc::file_exists) return already_exists(name);
    return failed("Failed to write project file: " + created.error().message());
  }
  auto entry = sources::project_entry_from_file(file);
  if (!entry) return failed("Failed to read newly created project");
  return std::move(*entry);
}

Entry update_skill(std::string_view path, std::string_view name, std::string_view description,
                   std::string_view content, const std::optional<Properties>& properties) {
  if (auto valid = sources::validate_skill_name(name); !valid) return std::unexpected(valid.error());
  auto folder = skills::resolve_discoverable_skill_dir(path);
  if (!folder) return std::unexpected(folder.error());
  if (folder->filename().empty() || !base::is_valid_utf8(folder->filename().native()))
    return failed("Failed to resolve source directory name");
  const Properties kept = properties ? *properties : sources::read_existing_skill_properties(*folder);
  auto text = sources::build_skill_md(name, description, content, kept);
  if (!text) return std::unexpected(text.error());
  auto target = sources::rewrite_skill_folder(*folder, name, *text);
  if (!target) return std::unexpected(target.error());
  return sources::skill_source_entry(std::string(name), std::string(description), std::string(content),
                                     path_text(*target), skills::is_global_skill_dir(*target), kept);
}

Entry update_project(std::string_view path, std::string_view name, std::string_view description,
                     std::string_view content, const std::optional<Properties>& properties) {
  if (auto valid = sources::validate_skill_name(name); !valid) return std::unexpected(valid.error());
  auto file = sources::resolve_project_path(path);
  if (!file) return std::unexpected(file.error());
  const std::string slug = file->stem().native();
  if (slug.empty() || !base::is_valid_utf8(slug)) return failed("Bad project filename");
  if (slug != name)
    return invalid(fmt::format("Project slug cannot be changed (current: \"{}\", requested: \"{}\")", slug, name));
  const Properties kept = properties ? *properties : sources::read_existing_project_properties(*file);
  auto text = sources::build_source_markdown(project_title(name, kept), description, content, kept);
  if (!text) return std::unexpected(text.error());
  auto written = base::write_source_file(file->parent_path(), file->filename(), *text);
  if (!written && sources::is_refused_write_target(written.error()))
    return invalid(fmt::format("Project source \"{}\" not found", path));
  if (!written) return failed("Failed to write project file: " + written.error().message());
  auto entry = sources::project_entry_from_file(*file);
  if (!entry) return failed("Failed to read updated project");
  return std::move(*entry);
}

}  // namespace

SourceResult<ResolvedScope> resolve_source_scope(const SourceScope& scope) {
  if (std::holds_alternative<SourceScope::Global>(scope.kind)) return ResolvedScope{true, std::nullopt};
  if (const auto* dir = std::get_if<SourceScope::ProjectDir>(&scope.kind))
    return ResolvedScope{false, dir->project_dir};
  const auto& id = std::get<SourceScope::ProjectId>(scope.kind).project_id;
  auto dirs = sources::project_working_dirs(id);
  if (dirs.empty()) return invalid(fmt::format("Project \"{}\" has no working directories configured", id));
  return ResolvedScope{false, std::move(dirs.front())};
}

SourceResult<SourceEntry> create_source(SourceType type, std::string_view name, std::string_view description,
                                        std::string_view content, bool global,
                                        const std::optional<std::string>& project_dir, const Properties& properties) {
  if (auto refused = refuse_mutation(type)) return std::unexpected(std::move(*refused));
  switch (type) {
    case SourceType::Agent:
      return sources::create_agent_source(name, description, content, properties, global, project_dir);
    case SourceType::Skill: return create_skill(name, description, content, global, project_dir, properties);
    default: return create_project(name, description, content, properties);
  }
}

SourceResult<SourceEntry> update_source_with_roots(SourceType type, std::string_view path, std::string_view name,
                                                   std::string_view description, std::string_view content,
                                                   const std::optional<Properties>& properties,
                                                   const std::vector<SourceRoot>& extra) {
  if (auto refused = refuse_mutation(type)) return std::unexpected(std::move(*refused));
  switch (type) {
    case SourceType::Agent:
      return sources::update_agent_source(path, name, description, content, properties, extra);
    case SourceType::Skill: return update_skill(path, name, description, content, properties);
    default: return update_project(path, name, description, content, properties);
  }
}

SourceResult<void> delete_source_with_roots(SourceType type, std::string_view path,
                                            const std::vector<SourceRoot>& extra) {
  if (auto refused = refuse_mutation(type)) return std::unexpected(std::move(*refused));
  if (type == SourceType::Agent) return sources::delete_agent_source(path, extra);
  if (type == SourceType::Skill) {
    auto folder = skills::resolve_discoverable_skill_dir(path);
    if (!folder) return std::unexpected(folder.error());
    return sources::remove_skill_folder(*folder);
  }
  auto file = sources::resolve_project_path(path);
  if (!file) return std::unexpected(file.error());
  if (auto removed = sources::unlink_regular_file(file->parent_path(), file->filename()); !removed)
    return failed("Failed to delete project: " + removed.error());
  return {};
}

}  // namespace nuvex::source_ops
