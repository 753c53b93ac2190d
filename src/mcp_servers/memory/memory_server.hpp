#pragma once

// The memory server: notes about the user and the project filed by category
// (memory_store.hpp), four tools over them, and the saved global memories in
// its instructions.

#include <string>

#include "mcp_sdk/server.hpp"
#include "mcp_servers/memory/memory_store.hpp"

namespace nuvex::mcp_servers::memory {

// The fixed introduction, naming `global` as the folder of global
// memories, then every category of `global` with its lines when there are
// any.
std::string instructions(const MemoryFolder& global);

// A map as a debug form shows it: {"key": ["line", ...], ...}.
std::string debug_map(const MemoryMap& map);

// Reads the global folder once, for its instructions.
mcp::ServerDefinition make_server();

}  // namespace nuvex::mcp_servers::memory
