#pragma once

// The per-user folders of the built-in MCP servers: the configuration
// folder (memories) and the cache folder (screenshots, extracted images).
// With an absolute NUVEX_PATH_ROOT they are "<root>/config" and
// "<root>/cache"; otherwise XDG_CONFIG_HOME or XDG_CACHE_HOME when set to
// an absolute path, else ~/.config or ~/.cache, each followed by "nuvex".
// Every call reads the environment again; nothing is created.

#include <filesystem>
#include <optional>

namespace nuvex::mcp_servers::app_strategy {

// None when no home directory can be found (and no root is set); each
// caller has its own fallback.
std::optional<std::filesystem::path> config_dir();
std::optional<std::filesystem::path> cache_dir();

}  // namespace nuvex::mcp_servers::app_strategy
