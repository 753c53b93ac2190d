#include "core/turn/subagent_task_config.hpp"

#include "store/config/config.hpp"

namespace nuvex::turn {

TaskConfig TaskConfig::create(std::shared_ptr<provider_types::Provider> provider,
                              provider_types::ModelConfig model_config, std::string parent_session_id,
                              std::filesystem::path working_dir, std::vector<config::ExtensionConfig> extensions) {
  TaskConfig task;
  task.model_config = std::move(model_config).with_cache_ttl_clamped();
  task.parent_session_id = std::move(parent_session_id);
  task.working_dir = std::move(working_dir);
  task.max_turns = config::Config::global()
                       .get_param<std::uint32_t>("NUVEX_SUBAGENT_MAX_TURNS")
                       .value_or(DEFAULT_SUBAGENT_MAX_TURNS);
  task.extensions = std::move(extensions);
  task.provider = std::move(provider);
  return task;
}

}  // namespace nuvex::turn
