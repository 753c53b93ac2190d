#include "core/skills/installed_skills.hpp"

#include <memory>
#include <mutex>
#include <utility>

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

}  // namespace

std::vector<InstalledSkill> list_installed_skills(const std::filesystem::path& project_dir) {
  const auto source = current_source();
  if (!source->list) return {};
  return source->list(project_dir);
}

base::Result<std::string> loaded_skill_context_with_args(const InstalledSkill& skill,
                                                         const std::optional<std::string>& args) {
  const auto source = current_source();
  if (!source->load) return skill.content;
  return source->load(skill, args);
}

void set_installed_skills_source(InstalledSkillsSource source) {
  auto next = std::make_shared<const InstalledSkillsSource>(std::move(source));
  std::lock_guard lock(source_mutex());
  installed_source() = std::move(next);
}

}  // namespace nuvex::skills
