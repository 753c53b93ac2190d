#pragma once

// The settings of one subagent task: which provider and model it runs on,
// which extensions it connects, and how many model calls it may make.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "provider_types/model_config.hpp"
#include "provider_types/provider.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::turn {

inline constexpr std::uint32_t DEFAULT_SUBAGENT_MAX_TURNS = 25;

struct TaskConfig {
  provider_types::ModelConfig model_config;
  // Always set by `create`.
  std::optional<std::uint32_t> max_turns;
  std::string parent_session_id;
  std::filesystem::path working_dir;
  // Connected in this order.
  std::vector<config::ExtensionConfig> extensions;
  std::shared_ptr<provider_types::Provider> provider;

  // A prompt-cache TTL other than "5m" is clamped to "5m", since a subagent
  // lives too briefly to profit from a longer one. The turn limit is the
  // caller's choice (the delegate tool resolves it from its own sources).
  static TaskConfig create(std::shared_ptr<provider_types::Provider> provider, provider_types::ModelConfig model_config,
                           std::string parent_session_id, std::filesystem::path working_dir,
                           std::vector<config::ExtensionConfig> extensions,
                           std::uint32_t max_turns = DEFAULT_SUBAGENT_MAX_TURNS);
};

}  // namespace nuvex::turn
