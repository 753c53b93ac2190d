#include "core/skills/installed_skills.hpp"

#include <memory>
#include <mutex>
#include <utility>

#include "base/utf8.hpp"
#include "core/skills/arguments.hpp"
#include "core/skills/discovery.hpp"
#include "core/sources/skill_file.hpp"

namespace nuvex::skills {
namespace {

std::mutex& source_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Shared so that a caller keeps using the source it took while another is
// installed.
std::shared_ptr<const InstalledSkillsSource>& installed_source() {
  static std::shared_ptr<const InstalledSkillsSource> source = std::make_shared<InstalledSkillsSource>();
  return source;
}

std::shared_ptr<const InstalledSkillsSource> current_source() {
  std::lock_guard lock(source_mutex());
  return installed_source();
}

InstalledSkill from_entry(protocol_types::SourceEntry entry) {
  InstalledSkill skill;
  skill.argument_hint = sources::skill_argument_hint(entry);
  skill.name = std::move(entry.name);
  skill.description = std::move(entry.description);
  skill.content = std::move(entry.content);
  skill.path = std::move(entry.path);
  skill.builtin = entry.type == protocol_types::SourceType::BuiltinSkill;
  skill.global = entry.global;
  for (auto& file : entry.supporting_files) skill.supporting_files.emplace_back(std::move(file));
  skill.properties = std::move(entry.properties);
  return skill;
}

protocol_types::SourceEntry to_entry(const InstalledSkill& skill) {
  protocol_types::SourceEntry entry;
  entry.type = skill.builtin ? protocol_types::SourceType::BuiltinSkill : protocol_types::SourceType::Skill;
  entry.name = skill.name;
  entry.description = skill.description;
  entry.content = skill.content;
  entry.path = base::to_valid_utf8(skill.path.native());
  entry.global = skill.global;
  for (const auto& file : skill.supporting_files) entry.supporting_files.push_back(base::to_valid_utf8(file.native()));
  entry.properties = skill.properties;
  return entry;
}

}  // namespace

std::vector<InstalledSkill> list_installed_skills(const std::filesystem::path& project_dir) {
  const auto source = current_source();
  if (source->list) return source->list(project_dir);
  std::vector<InstalledSkill> out;
  for (auto& entry : list_installed_skills(project_dir.empty() ? std::nullopt : std::optional(project_dir)))
    out.push_back(from_entry(std::move(entry)));
  return out;
}

base::Result<std::string> loaded_skill_context_with_args(const InstalledSkill& skill,
                                                         const std::optional<std::string>& args) {
  const auto source = current_source();
  if (source->load) return source->load(skill, args);
  return loaded_skill_context_with_args(to_entry(skill), args);
}

void set_installed_skills_source(InstalledSkillsSource source) {
  auto next = std::make_shared<const InstalledSkillsSource>(std::move(source));
  std::lock_guard lock(source_mutex());
  installed_source() = std::move(next);
}

}  // namespace nuvex::skills
