#pragma once

// Remote MCP servers over streamable HTTP, directly or through a
// Unix-domain socket. The manager hands over the resolved configuration and
// the address and headers it settled on; the transport resolves a static
// OAuth client, signs in where the server asks for it and connects.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/cancellation.hpp"
#include "core/agents/extension/extension_error.hpp"
#include "core/agents/mcp_client/connect_context.hpp"
#include "core/agents/mcp_client/mcp_client_trait.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::agents::extension_manager::streamable_http {

struct ConnectParams {
  std::string uri;
  std::string name;  // as configured; names the stored sign-in
  mcp_client::ConnectContext context;
  std::map<std::string, std::string> headers;
};

extension::ExtensionResult<std::shared_ptr<mcp_client::McpClientTrait>> connect(
    const config::ExtensionConfig::StreamableHttp& resolved, ConnectParams params,
    const base::CancellationToken& token = {});

}  // namespace nuvex::agents::extension_manager::streamable_http
