#include "mcp_servers/mcp_command.hpp"

#include <string>

#include "base/utf8.hpp"

namespace nuvex::mcp_servers {

base::Result<McpCommand> McpCommand::from_str(std::string_view text) {
  std::string folded = base::to_lower(text);
  std::erase(folded, ' ');
  for (Kind kind : {AutoVisualiser, ComputerController, Memory, Tutorial})
    if (folded == McpCommand(kind).name()) return McpCommand(kind);
  return base::fail("Invalid command: " + std::string(text));
}

std::string_view McpCommand::name() const {
  switch (kind_) {
    case AutoVisualiser: return "autovisualiser";
    case ComputerController: return "computercontroller";
    case Memory: return "memory";
    case Tutorial: return "tutorial";
  }
  return "";
}

}  // namespace nuvex::mcp_servers
