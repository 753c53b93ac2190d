#pragma once

// The `computer_control` tool: one desktop command per call (desktop.hpp),
// answered with its output as text for the assistant and, where one was
// taken, the screenshot as a PNG image.

#include <cstddef>
#include <filesystem>
#include <string>

#include "mcp_sdk/server.hpp"

namespace nuvex::mcp_servers::computercontroller {

// Output past this many characters is cut, with a note of the full length.
inline constexpr std::size_t kMaxOutputChars = 12000;

// Screenshots are written into `cache_dir`. Each tool made has its own
// desktop state (the window ids of its latest listing).
mcp::ServerTool make_computer_control_tool(std::filesystem::path cache_dir);

}  // namespace nuvex::mcp_servers::computercontroller
