#pragma once

// The settings a caller gives one turn of the agent.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nuvex::agents::types {

// One command a recipe's run must pass.
struct SuccessCheck {
  std::string command;
  bool operator==(const SuccessCheck&) const = default;
};

// A recipe's retry block.
struct RetryConfig {
  std::uint32_t max_retries = 0;
  std::vector<SuccessCheck> checks;
  std::optional<std::string> on_failure;
  std::optional<std::uint64_t> timeout_seconds;
  std::optional<std::uint64_t> on_failure_timeout_seconds;
  bool operator==(const RetryConfig&) const = default;
};

// Filled whole by every caller, for one turn.
struct SessionConfig {
  std::string id;
  std::optional<std::string> schedule_id;
  std::optional<std::uint32_t> max_turns;
  std::optional<RetryConfig> retry_config;
};

}  // namespace nuvex::agents::types
