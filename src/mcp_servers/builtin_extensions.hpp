#pragma once

// The built-in MCP servers by registry name: the table the command line
// hands to the agent's registry at start, and the servers `nuvex mcp` builds.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "jsonrpc/byte_stream.hpp"
#include "mcp_sdk/server.hpp"
#include "mcp_servers/mcp_command.hpp"

namespace nuvex::mcp_servers {

// Builds a fresh server, serves it on a thread of its own over the two pipe
// ends (it reads from the first, writes to the second) and returns at once.
using SpawnFn = void (*)(std::unique_ptr<jsonrpc::ByteReader>, std::unique_ptr<jsonrpc::ByteWriter>);

// Every built-in server of this build by registry name; built on first use
// and never changed.
const std::map<std::string, SpawnFn, std::less<>>& builtin_extensions();

// A fresh instance of the server `command` names.
mcp::ServerDefinition make_server(McpCommand command);

}  // namespace nuvex::mcp_servers
