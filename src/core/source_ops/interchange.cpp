#include "core/source_ops/interchange.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "base/utf8.hpp"
#include "core/skills/discovery.hpp"
#include "core/source_ops/editing.hpp"
#include "core/sources/editing.hpp"
#include "core/sources/frontmatter.hpp"
#include "core/sources/projects.hpp"
#include "core/sources/skill_file.hpp"

namespace nuvex::source_ops {
namespace fs = std::filesystem;

namespace {

using sources::failed;
using sources::invalid;
using Exported = SourceResult<ExportedSource>;

Exported export_skill(std::string_view path) {
  auto folder = skills::resolve_discoverable_skill_dir(path);
  if (!folder) return std::unexpected(folder.error());
  auto text = sources::read_source_path(*folder / "SKILL.md");
  if (!text) return failed("Failed to read SKILL.md: " + text.error().message());
  auto parts = sources::parse_skill_frontmatter(*text);
  auto name = sources::infer_skill_name(*folder);
  auto json = sources::write_source_export(SourceType::Skill, name, std::nullopt, parts.description, parts.body, {});
  return ExportedSource{std::move(json), name + ".skill.json"};
}

Exported export_project(std::string_view path) {
  auto file = sources::resolve_project_path(path);
  if (!file) return std::unexpected(file.error());
  auto text = sources::read_source_path(*file);
  if (!text) return failed("Failed to read project file: " + text.error().message());
  auto parsed = sources::parse_project_frontmatter(*text);
  const std::string stem = file->stem().native();
  const std::string slug = base::is_valid_utf8(stem) ? stem : std::string();
  const std::string title = parsed.frontmatter.name.empty() ? slug : parsed.frontmatter.name;
  auto json = sources::write_source_export(SourceType::Project, slug, title, parsed.frontmatter.description,
                                           parsed.body, parsed.frontmatter.properties);
  return ExportedSource{std::move(json), slug + ".project.json"};
}

// `name`, else "<name>-imported", else "<name>-imported-N" from 2 on: the
// first for which `path_of` names nothing yet.
template <typename PathOf>
std::string free_import_name(const std::string& name, PathOf path_of) {
  auto is_free = [&](const std::string& candidate) {
    std::error_code ec;
    return !fs::exists(fs::symlink_status(path_of(candidate), ec));
  };
  if (is_free(name)) return name;
  if (is_free(name + "-imported")) return name + "-imported";
  for (int n = 2;; ++n)
    if (auto candidate = fmt::format("{}-imported-{}", name, n); is_free(candidate)) return candidate;
}

}  // namespace

SourceResult<ExportedSource> export_source_with_roots(SourceType type, std::string_view path,
                                                      const std::vector<SourceRoot>& extra) {
  switch (type) {
    case SourceType::Skill: return export_skill(path);
    case SourceType::Agent: return sources::export_agent_source(path, extra);
    case SourceType::Project: return export_project(path);
    case SourceType::BuiltinSkill:
    case SourceType::Recipe:
    case SourceType::Subrecipe: break;
  }
  return invalid(fmt::format("Source type '{}' export is not supported.", protocol_types::display_name(type)));
}

SourceResult<std::vector<SourceEntry>> import_sources(std::string_view document, bool global,
                                                      const std::optional<std::string>& project_dir) {
  auto source = sources::read_source_export(document);
  if (!source) return std::unexpected(std::move(source).error());
  SourceResult<SourceEntry> created;
  switch (source->type) {
    case SourceType::Agent:
      created = sources::create_agent_source(source->name, source->description, source->content, source->properties,
                                             global, project_dir);
      break;
    case SourceType::Project: {
      if (auto valid = sources::validate_skill_name(source->name); !valid) return std::unexpected(valid.error());
      const auto name = free_import_name(source->name, sources::project_file_path);
      created = create_source(SourceType::Project, name, source->description, source->content, true, std::nullopt,
                              source->properties);
      break;
    }
    default: {
      if (auto valid = sources::validate_skill_name(source->name); !valid) return std::unexpected(valid.error());
      auto base = skills::skill_base_dir(global, project_dir);
      if (!base) return std::unexpected(base.error());
      const auto name = free_import_name(source->name, [&](const std::string& n) { return *base / n; });
      created = create_source(SourceType::Skill, name, source->description, source->content, global, project_dir,
                              source->properties);
      break;
    }
  }
  if (!created) return std::unexpected(std::move(created).error());
  return std::vector<SourceEntry>{std::move(*created)};
}

}  // namespace nuvex::source_ops
