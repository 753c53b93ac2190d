#pragma once

// The tutorial server: the Markdown tutorials compiled into the program,
// named in its instructions and returned whole by its one tool,
// `load_tutorial`.

#include <string>

#include "mcp_sdk/server.hpp"

namespace nuvex::mcp_servers::tutorial {

// "Because the tutorial extension is enabled, ...", then one line per
// tutorial ("- <name>: <first line>") and how to use them.
std::string instructions();

mcp::ServerDefinition make_server();

}  // namespace nuvex::mcp_servers::tutorial
