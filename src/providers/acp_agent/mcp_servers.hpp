#pragma once

// The session's extensions as MCP servers the external agent connects to
// itself.

#include <vector>

#include "acp_sdk/types/capabilities.hpp"
#include "acp_sdk/types/mcp_server.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::providers::acp_agent {

// Stdio and HTTP extensions, in order; built-in, platform and socket-backed
// ones have no form the agent could reach.
std::vector<acp_sdk::McpServer> extension_configs_to_mcp_servers(const std::vector<config::ExtensionConfig>& configs);

// What may be offered to an agent with these capabilities: stdio always,
// HTTP when it says so, SSE never.
std::vector<acp_sdk::McpServer> filter_supported_servers(const std::vector<acp_sdk::McpServer>& servers,
                                                         const acp_sdk::McpCapabilities& capabilities);

}  // namespace nuvex::providers::acp_agent
