#pragma once

// The tutorials compiled into the program, by file name in byte order.

#include <span>
#include <string_view>

namespace nuvex::mcp_servers::tutorial {

struct TutorialFile {
  std::string_view name;
  std::string_view text;
};

std::span<const TutorialFile> tutorial_files();

}  // namespace nuvex::mcp_servers::tutorial
