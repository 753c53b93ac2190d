#pragma once

// Value types of the named settings: the commands that start the local agent
// programs, read as plain text.

#include <string>

#include "provider_types/conversation/permission.hpp"
#include "provider_types/thinking.hpp"

namespace nuvex::config {

struct CursorAgentCommand {
  std::string command;
  bool operator==(const CursorAgentCommand&) const = default;
};

struct ClaudeCodeCommand {
  std::string command;
  bool operator==(const ClaudeCodeCommand&) const = default;
};

}  // namespace nuvex::config
