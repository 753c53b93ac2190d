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
// `native_identity_client`; over a socket none do. Over the network stored
// OAuth credentials are tried first (refreshed by the sign-in flow when due),
// then no credentials, then a sign-in with the server's challenge; the client
// handed back signs in again when a later call is refused for want of
// authorization or scope (OAuthStepUpClient). Over a socket there is no
// sign-in: a refusal is the connect's failure.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancellation.hpp"
#include "base/expected.hpp"
#include "core/agents/extension/extension_error.hpp"
#include "core/agents/extension_manager/auth_failure.hpp"
#include "core/agents/extension_manager/connect_params.hpp"
#include "core/agents/mcp_client/connect_context.hpp"
#include "core/agents/mcp_client/mcp_client.hpp"
#include "core/agents/mcp_client/mcp_client_trait.hpp"
#include "core/oauth/client_rules.hpp"
#include "jsonrpc/transport.hpp"
#include "mcp_sdk/auth/authorization_manager.hpp"
#include "mcp_sdk/auth/credential_store.hpp"
#include "mcp_sdk/streamable_http/http.hpp"
#include "store/config/extension_config.hpp"

namespace nuvex::agents::extension_manager::streamable_http {

// `store` holds the extension's stored sign-in (the manager passes the
// configuration's record for the configured name); only loaded and cleared
// here, and let go when the connect ends.
extension::ExtensionResult<std::shared_ptr<mcp_client::McpClientTrait>> connect(
    const config::ExtensionConfig::StreamableHttp& resolved, ConnectParams params,
    std::shared_ptr<mcp::auth::CredentialStore> store, const base::CancellationToken& token = {});

// The handshake with `authorization`'s bearer token on every request (its
// own HTTP client, the identity headers added, the legacy retry);
// InitializeError with the handshake error on failure.
extension::ExtensionResult<std::shared_ptr<mcp_client::McpClient>> connect_with_auth(
    std::shared_ptr<mcp::auth::AuthorizationManager> authorization, const std::string& uri,
    const std::map<std::string, std::string>& headers, const mcp_client::ConnectContext& context,
    const base::CancellationToken& token = {});

// After a connect with refreshed credentials failed: true, with the stored
// credentials cleared, when the server refused them for want of
// authorization; false, the store left alone, for any other failure and for
// a refusal for want of scope (the token is good, only narrow).
bool clear_credentials_on_post_refresh_auth_failure(mcp::auth::CredentialStore& store, const std::string& name,
                                                    const extension::ExtensionError& error);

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
base::Expected<std::shared_ptr<mcp_client::McpClient>, mcp::InitError> connect_with_legacy_retry(
    const TransportFactory& make_transport, const mcp_client::ConnectContext& context,
    const base::CancellationToken& token = {});

bool should_retry_legacy_after_empty_discover(const mcp::InitError& error, const mcp_client::ConnectContext& context);

}  // namespace nuvex::agents::extension_manager::streamable_http
