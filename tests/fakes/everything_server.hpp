#pragma once

// Where scripts/install-deps.sh puts the reference MCP server (run it with
// `node <path> stdio`); NUVEX_NPM_DIR comes from the test target's build.

#include <filesystem>

namespace nuvex::fakes {

inline const std::filesystem::path kEverythingServer =
    std::filesystem::path(NUVEX_NPM_DIR) / "node_modules/@modelcontextprotocol/server-everything/dist/index.js";

}  // namespace nuvex::fakes
