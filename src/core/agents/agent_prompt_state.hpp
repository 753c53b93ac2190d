#pragma once

// The agent's share of the system prompt: its `PromptManager` behind a lock
// and the project whose source the turn set-up adds to each prompt. The agent
// owns one of these; every user of the manager locks it for one call.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/error.hpp"
#include "core/agents/prompt_manager.hpp"

namespace nuvex::agents {

// What the prompt uses of a project source.
struct ProjectSource {
  std::string name;
  std::string description;
  std::string content;
};

// Reads the project source of that name; an error when there is none or it
// cannot be read.
using ProjectReader = std::function<base::Result<ProjectSource>(std::string_view name)>;

inline constexpr std::string_view PROJECT_SECTION_PREFIX = "# Project: ";

// "# Project: <name>", then the description and the content when not empty,
// joined with empty lines.
std::string project_section(const ProjectSource& source);

class AgentPromptState {
 public:
  // Without a reader no project section is ever made.
  explicit AgentPromptState(ProjectReader read_project = {});

  void extend_system_prompt(std::string key, std::string text);
  void override_system_prompt(std::string text);

  void set_project_name(std::optional<std::string> name);
  // Absent without a project name or when its source cannot be read.
  std::optional<std::string> load_project_instructions() const;
  // How project sources are read; empty when none can be.
  const ProjectReader& project_reader() const { return read_project_; }

  // Runs `f` on the manager while holding its lock; build a prompt or record
  // tool arguments inside, and call nothing that waits.
  template <class F>
  std::invoke_result_t<F, PromptManager&> with_manager(F&& f) {
    std::lock_guard lock(manager_mutex_);
    return std::forward<F>(f)(manager_);
  }

 private:
  std::mutex manager_mutex_;
  PromptManager manager_;

  mutable std::mutex project_mutex_;
  std::optional<std::string> project_name_;
  ProjectReader read_project_;
};

}  // namespace nuvex::agents
