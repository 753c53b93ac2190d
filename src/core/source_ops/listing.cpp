#include "core/source_ops/listing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <utility>

#include "base/utf8.hpp"
#include "core/checks/checks.hpp"
#include "core/skills/discovery.hpp"
#include "core/sources/listing.hpp"
#include "core/sources/projects.hpp"
#include "store/config/config.hpp"

namespace nuvex::source_ops {
namespace fs = std::filesystem;

namespace {

using sources::failed;
using sources::invalid;
using Entries = std::vector<SourceEntry>;
using Listed = SourceResult<Entries>;

bool starts_with_components(const fs::path& path, const fs::path& prefix) {
  auto [p, r] = std::mismatch(path.begin(), path.end(), prefix.begin(), prefix.end());
  return r == prefix.end();
}

Entries discovered_of_type(const std::optional<fs::path>& project_dir, SourceType type) {
  auto all = skills::discover_skills_with_config(project_dir, config::Config::global());
  Entries kept;
  for (auto& entry : all)
    if (entry.type == type) kept.push_back(std::move(entry));
  return kept;
}

// The working folders a project lists, only when every one is text.
std::vector<std::string> working_dirs_of(const SourceEntry& project) {
  auto found = project.properties.find("workingDirs");
  if (found == project.properties.end() || !found->second.is_array()) return {};
  std::vector<std::string> dirs;
  for (const auto& dir : found->second) {
    if (!dir.is_string()) return {};
    dirs.push_back(dir.get<std::string>());
  }
  return dirs;
}

Listed list_skills(const std::optional<fs::path>& project_dir, bool include_project_sources) {
  Entries entries = discovered_of_type(project_dir, SourceType::Skill);
  if (!include_project_sources) return entries;
  auto projects = sources::read_project_dir();
  if (!projects) return std::unexpected(std::move(projects).error());
  for (const auto& project : *projects) {
    const auto title = project.properties.find("title");
    const std::string shown =
        title != project.properties.end() && title->second.is_string() ? title->second.get<std::string>() : project.name;
    for (const auto& dir : working_dirs_of(project)) {
      // The requested folder's own skills are already in the list.
      if (project_dir && fs::path(dir) == *project_dir) continue;
      for (auto& skill : discovered_of_type(fs::path(dir), SourceType::Skill)) {
        if (skill.global) continue;
        skill.properties["projectName"] = shown;
        skill.properties["projectDir"] = dir;
        entries.push_back(std::move(skill));
      }
    }
  }
  return entries;
}

Entries list_builtin_skills(const std::optional<fs::path>& project_dir) {
  Entries entries;
  for (auto& skill : discovered_of_type(project_dir, SourceType::BuiltinSkill))
    entries.push_back(sources::builtin_skill_entry(std::move(skill)));
  return entries;
}

Listed list_agents(const std::optional<fs::path>& project_dir, const std::vector<SourceRoot>& extra) {
  Entries entries = sources::list_agent_files(project_dir, extra);
  if (!project_dir) return entries;
  auto review = checks::discover(*project_dir, {});
  if (!review) return failed(review.error().message());
  const auto global_dirs = checks::global_checks_dirs();
  for (const auto& check : review->checks) {
    const bool global = global_dirs.empty() || starts_with_components(check.path, global_dirs.front());
    entries.push_back(check.to_source_entry(global));
  }
  return entries;
}

Listed list_of_type(SourceType type, const std::optional<fs::path>& project_dir, bool include_project_sources,
                    const std::vector<SourceRoot>& extra) {
  switch (type) {
    case SourceType::Skill: return list_skills(project_dir, include_project_sources);
    case SourceType::BuiltinSkill: return list_builtin_skills(project_dir);
    case SourceType::Agent: return list_agents(project_dir, extra);
    case SourceType::Project: return sources::read_project_dir();
    case SourceType::Recipe:
    case SourceType::Subrecipe: break;
  }
  return invalid(fmt::format("Source type '{}' is not supported for listing.", protocol_types::display_name(type)));
}

}  // namespace

SourceResult<std::vector<SourceEntry>> list_sources_with_roots(std::optional<SourceType> type,
                                                               const std::optional<std::string>& project_dir,
                                                               bool include_project_sources,
                                                               const std::vector<SourceRoot>& extra) {
  if (type && (*type == SourceType::Recipe || *type == SourceType::Subrecipe))
    return list_of_type(*type, std::nullopt, false, extra);
  std::optional<fs::path> folder;
  if (project_dir) {
    const auto trimmed = base::trim_white_space(*project_dir);
    if (!trimmed.empty()) folder = fs::path(std::string(trimmed));
  }
  const std::vector<SourceType> types =
      type ? std::vector<SourceType>{*type} : std::vector<SourceType>{SourceType::Skill, SourceType::Project};
  Entries all;
  for (const auto t : types) {
    auto listed = list_of_type(t, folder, include_project_sources, extra);
    if (!listed) return std::unexpected(std::move(listed).error());
    std::ranges::move(*listed, std::back_inserter(all));
  }
  std::ranges::stable_sort(all, {}, &SourceEntry::name);
  return all;
}

}  // namespace nuvex::source_ops
