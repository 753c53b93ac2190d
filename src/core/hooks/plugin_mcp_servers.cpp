#include "core/hooks/plugin_mcp_servers.hpp"

namespace nuvex::hooks {

std::vector<config::ExtensionConfig> enabled_plugin_mcp_servers(const std::filesystem::path&) { return {}; }

}  // namespace nuvex::hooks
