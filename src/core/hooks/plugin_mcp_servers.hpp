#pragma once

// The MCP servers that enabled plugins bring, as extension configurations.
// Plugins bring none yet: the list is empty until they can.

#include <filesystem>
#include <vector>

#include "store/config/extension_config.hpp"

namespace nuvex::hooks {

std::vector<config::ExtensionConfig> enabled_plugin_mcp_servers(const std::filesystem::path& working_dir);

}  // namespace nuvex::hooks
