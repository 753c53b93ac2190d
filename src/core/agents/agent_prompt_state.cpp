#include "core/agents/agent_prompt_state.hpp"

namespace nuvex::agents {

std::string project_section(const ProjectSource& source) {
  std::string section = std::string(PROJECT_SECTION_PREFIX) + source.name;
  for (const std::string* part : {&source.description, &source.content}) {
    if (part->empty()) continue;
    section += "\n\n";
    section += *part;
  }
  return section;
}

AgentPromptState::AgentPromptState(ProjectReader read_project) : read_project_(std::move(read_project)) {}

void AgentPromptState::extend_system_prompt(std::string key, std::string text) {
  with_manager([&](PromptManager& manager) { manager.add_system_prompt_extra(std::move(key), std::move(text)); });
}

void AgentPromptState::override_system_prompt(std::string text) {
  with_manager([&](PromptManager& manager) { manager.set_system_prompt_override(std::move(text)); });
}

void AgentPromptState::set_project_name(std::optional<std::string> name) {
  std::lock_guard lock(project_mutex_);
  project_name_ = std::move(name);
}

std::optional<std::string> AgentPromptState::load_project_instructions() const {
  std::optional<std::string> name;
  {
    std::lock_guard lock(project_mutex_);
    name = project_name_;
  }
  if (!name || !read_project_) return std::nullopt;
  // A missing or unreadable project only leaves its section out.
  auto source = read_project_(*name);
  if (!source) return std::nullopt;
  return project_section(*source);
}

}  // namespace nuvex::agents
