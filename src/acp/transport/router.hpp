#pragma once

// The routes `nuvex serve` serves: the ACP endpoint "/acp" (one agent
// connection per client) behind CORS, the secret key and the origin policy;
// the keyless liveness routes "/health" and "/status"; and the MCP-app
// proxy's "/mcp-app-proxy" and "/mcp-app-guest".

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acp/server_factory.hpp"
#include "acp/transport/filters.hpp"
#include "base/error.hpp"
#include "net/http_server.hpp"

namespace nuvex::acp::transport {

inline constexpr std::string_view kAcpPath = "/acp";

// `secret` is always given; it guards "/acp" only when `auth_on`, and the
// MCP-app proxy routes always. An empty `origins` list means the default
// origins: "null", "file://" and loopback with authentication, loopback
// alone without. Fails when the MCP-app guest server cannot listen.
base::Result<std::vector<net::ServerRoute>> create_router(std::shared_ptr<AcpServer> server, std::string secret,
                                                          bool auth_on, std::vector<std::string> origins);

// The "/acp" route alone; `secret` absent: no key check.
std::vector<net::ServerRoute> create_acp_router_with_policy(std::shared_ptr<AcpServer> server, AcpOriginPolicy policy,
                                                            std::optional<std::string> secret);

}  // namespace nuvex::acp::transport
