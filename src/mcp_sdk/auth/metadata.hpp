#pragma once

// Finding the authorization server of an OAuth-protected MCP server: its
// protected-resource metadata (RFC 9728), then the authorization server's
// metadata (RFC 8414, else OpenID discovery). Every request goes through the
// caller's HttpClient; a document that names another resource or issuer than
// the one asked for is refused, so a server cannot send the sign-in elsewhere,
// and so is one naming an address (a metadata URL, an authorization server,
// an endpoint) that is not https or http on loopback
// (net::check_sign_in_address), before anything is sent to it or opened.
//
// Thread-safe: plain functions over the caller's client.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "net/http_client.hpp"

namespace nuvex::mcp::auth {

// Every request of the OAuth support gets this long to connect.
inline constexpr std::chrono::seconds kConnectTimeout{30};
// No person waits on these requests (discovery, registration, the token
// grants), so a sign-in host that takes the connection and then sends
// nothing, or trickles, must not hold the sign-in: after this long without a
// byte, or this long in all, the request fails, naming its URL.
inline constexpr std::chrono::seconds kReadTimeout{30};

// `options` with kReadTimeout in place of no read time-out, and at least a
// second (a zero would switch curl's silence check off); requests without a
// time-out of their own are bounded as a whole by that same span unless the
// options already bound them.
net::HttpClientOptions with_unattended_bounds(net::HttpClientOptions options);

struct ProtectedResourceMetadata {
  std::string resource;
  std::vector<std::string> authorization_servers;
  std::vector<std::string> scopes_supported;
  std::string url;  // where the document was read
};

struct AuthorizationServerMetadata {
  std::string issuer;
  std::string authorization_endpoint;
  std::string token_endpoint;
  std::optional<std::string> registration_endpoint;
  std::vector<std::string> scopes_supported;
  std::vector<std::string> code_challenge_methods_supported;
  std::vector<std::string> token_endpoint_auth_methods_supported;
  bool authorization_response_iss_parameter_supported = false;
  bool client_id_metadata_document_supported = false;
  std::string url;  // where the document was read
};

// The URLs tried for `server_url`, in order: the challenge's
// `resource_metadata` alone when given, else the path-suffixed well-known URL
// and then the origin's.
base::Result<std::vector<std::string>> protected_resource_metadata_urls(
    const std::string& server_url, const std::optional<std::string>& challenge_resource_metadata);

// The first document of those URLs that answers 2xx with JSON. Its
// `resource` must be the server URL or cover it (same origin, a path prefix
// ending at a segment boundary); otherwise ResourceMismatch, without trying
// further URLs.
base::Result<ProtectedResourceMetadata> discover_protected_resource(
    const net::HttpClient& client, const std::string& server_url,
    const std::optional<std::string>& challenge_resource_metadata, const base::CancellationToken& token = {});

// RFC 8414's URL, then OpenID's two (path-inserted, then path-appended).
base::Result<std::vector<std::string>> authorization_server_metadata_urls(const std::string& issuer);

// The first of those documents that answers 2xx with JSON; its `issuer`
// must equal `issuer` exactly (IssuerMismatch otherwise), and S256 must be
// among its code challenge methods when it lists any.
base::Result<AuthorizationServerMetadata> discover_authorization_server(const net::HttpClient& client,
                                                                        const std::string& issuer,
                                                                        const base::CancellationToken& token = {});

// Whether the resource identifier `resource` covers `server_url`.
bool resource_covers(const std::string& resource, const std::string& server_url);

}  // namespace nuvex::mcp::auth
