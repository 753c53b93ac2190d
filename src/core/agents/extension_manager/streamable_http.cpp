#include "core/agents/extension_manager/streamable_http.hpp"

#include <fmt/format.h>

namespace nuvex::agents::extension_manager::streamable_http {

extension::ExtensionResult<std::shared_ptr<mcp_client::McpClientTrait>> connect(
    const config::ExtensionConfig::StreamableHttp& resolved, ConnectParams params, const base::CancellationToken&) {
  (void)resolved;
  return std::unexpected(extension::ExtensionError::setup(
      fmt::format("cannot connect to {}: remote MCP servers over streamable HTTP are not supported yet", params.name)));
}

}  // namespace nuvex::agents::extension_manager::streamable_http
