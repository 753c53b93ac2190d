#pragma once

#include <optional>
#include <string>

namespace nuvex::cli {

// What a headless `run` starts with.
struct InputConfig {
  // The first user message.
  std::optional<std::string> contents;
  // Added to the agent's system prompt (`--system`, or a recipe's
  // instructions).
  std::optional<std::string> additional_system_prompt;
};

}  // namespace nuvex::cli
