#pragma once

// The built-in visualiser server: eight tools that check chart data and
// name the page that draws it, and those eight pages as UI resources.

#include "mcp_sdk/server.hpp"

namespace nuvex::mcp_servers::autovisualiser {

// A new server: creates its cache folder (ignoring a failure) and reads the
// map tile template (NUVEX_MAP_TILE_URL) once.
mcp::ServerDefinition make_server();

}  // namespace nuvex::mcp_servers::autovisualiser
