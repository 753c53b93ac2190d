#pragma once

// The built-in "computercontroller" MCP server: control of the user's X11
// desktop, and Word, Excel and PDF documents, for a user who does not
// program.

#include <string_view>

#include "mcp_sdk/server.hpp"

namespace nuvex::mcp_servers::computercontroller {

// The instructions the server gives at initialisation.
std::string_view instructions();

// A new server with its own state. Creates the screenshot folder
// (default_cache_dir()); when that fails it says so in the log and serves
// anyway, attaching no screenshots.
mcp::ServerDefinition make_server();

}  // namespace nuvex::mcp_servers::computercontroller
