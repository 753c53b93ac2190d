#include "core/turn/subagent_task_config.hpp"

namespace nuvex::turn {

TaskConfig TaskConfig::create(std::shared_ptr<provider_types::Provider> provider,
                              provider_types::ModelConfig model_config, std::string parent_session_id,
                              std::filesystem::path working_dir, std::vector<config::ExtensionConfig> extensions,
                              std::uint32_t max_turns) {
  TaskConfig task;
  task.model_config = std::move(model_config).with_cache_ttl_clamped();
  task.parent_session_id = std::move(parent_session_id);
  task.working_dir = std::move(working_dir);
  task.max_turns = max_turns;
  task.extensions = std::move(extensions);
  task.provider = std::move(provider);
  return task;
}

}  // namespace nuvex::turn
