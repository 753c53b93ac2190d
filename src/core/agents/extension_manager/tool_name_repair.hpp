#pragma once

// Models sometimes write a tool's name differently from how it was offered:
// with a "functions." prefix, with blanks around it, or with the extension
// and tool joined by "." instead of "__". The repair finds the one offered
// name such a spelling can mean, and nothing when it could mean two.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nuvex::agents::extension_manager {

struct ToolNameCandidate {
  std::string exposed_name;
  std::optional<std::string> owner;  // the owning extension's key
};

std::optional<std::string> recover_mangled_tool_name(std::string_view requested,
                                                     std::span<const ToolNameCandidate> candidates);

}  // namespace nuvex::agents::extension_manager
