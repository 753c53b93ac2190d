#pragma once

// What every built-in MCP server reports about itself when a client
// initialises it.

#include <string_view>

#include "base/json.hpp"

namespace nuvex::mcp_servers {

// The version of this program, as `nuvex --version` prints it.
std::string_view server_version();

// {"name": name, "version": server_version()}.
base::Json server_info(std::string_view name);

}  // namespace nuvex::mcp_servers
