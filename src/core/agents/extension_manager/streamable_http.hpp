#pragma once

// Remote MCP servers over streamable HTTP, directly or through a
// Unix-domain socket. The manager hands over the resolved configuration and
// the address and headers it settled on; the transport builds the HTTP
// client with the configured headers (redirects not followed, loopback never
// proxied), runs the handshake with one retry on the classic protocol after
// an empty event stream, and tells refusals for want of authorization apart
// with their challenges.
//
// Over the network every POST carries the identity headers of
// `native_identity_client`; over a socket none do. A server that asks for
// authorization gets the connect's failure with the server's challenge:
// signing in is not offered here.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancellation.hpp"
#include "core/agents/extension/extension_error.hpp"
#include "core/agents/mcp_client/connect_context.hpp"
#include "core/agents/mcp_client/mcp_client.hpp"
#include "core/agents/mcp_client/mcp_client_trait.hpp"
#include "core/oauth/client_rules.hpp"
#include "jsonrpc/transport.hpp"
#include "mcp_sdk/streamable_http/http.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::agents::extension_manager::streamable_http {

using oauth::StaticOAuthClientConfig;

struct ConnectParams {
  std::string uri;
  std::string name;  // as configured; names the stored sign-in
  mcp_client::ConnectContext context;
  std::optional<StaticOAuthClientConfig> static_oauth_client;
  std::map<std::string, std::string> headers;
};

extension::ExtensionResult<std::shared_ptr<mcp_client::McpClientTrait>> connect(
    const config::ExtensionConfig::StreamableHttp& resolved, ConnectParams params,
    const base::CancellationToken& token = {});

// "nuvex/<program version>".
std::string default_user_agent();

// "user-agent: nuvex/<version>" and the configured headers (the identity
// names dropped silently). ConfigError "invalid header: <name>" or
// "invalid header value: <name>".
extension::ExtensionResult<net::Headers> header_map(const std::map<std::string, std::string>& configured);

// The plain client for `uri` with the header map as its default headers.
extension::ExtensionResult<std::shared_ptr<mcp::streamable_http::HttpSide>> http_client(
    const std::string& uri, const std::map<std::string, std::string>& configured);

extension::ExtensionResult<std::optional<StaticOAuthClientConfig>> resolve_static_oauth_client(
    const std::optional<std::string>& client_id, const std::optional<std::string>& client_secret_key,
    const std::vector<std::string>& scopes, const std::map<std::string, std::string>& environment);

using TransportFactory = std::function<std::unique_ptr<jsonrpc::Transport>()>;

// The handshake on a fresh transport; after an empty event stream to the
// first offer (no version pinned), once more on another fresh transport
// with the classic version.
std::expected<std::shared_ptr<mcp_client::McpClient>, mcp::InitError> connect_with_legacy_retry(
    const TransportFactory& make_transport, const mcp_client::ConnectContext& context,
    const base::CancellationToken& token = {});

bool should_retry_legacy_after_empty_discover(const mcp::InitError& error, const mcp_client::ConnectContext& context);

// A handshake refused for want of authorization (401, 403).
bool is_oauth_auth_failure(const mcp::InitError& error);
// The server's WWW-Authenticate of such a refusal.
std::optional<std::string> auth_challenge_from_error(const mcp::InitError& error);
// The same for a request on an established connection.
std::optional<std::string> auth_challenge_from_service_error(const mcp::ServiceError& error);

}  // namespace nuvex::agents::extension_manager::streamable_http
