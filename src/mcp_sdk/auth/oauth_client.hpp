#pragma once

// The client side of an authorization-code sign-in with PKCE against an
// authorization server found by discovery (mcp_sdk/auth/metadata.hpp):
// dynamic registration (RFC 7591), the authorization URL, the callback's
// checks (state, RFC 9207 issuer), the code exchange and the refresh, both
// naming the resource (RFC 8707). All HTTP goes through the caller's client.
//
// Thread-safe: plain functions; a PendingAuthorization belongs to one flow.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "mcp_sdk/auth/metadata.hpp"
#include "net/http_client.hpp"

namespace nuvex::mcp::auth {

inline constexpr const char* kClientName = "nuvex";

struct ClientCredentials {
  std::string client_id;
  std::optional<std::string> client_secret{};
};

// Registers a public native client named `client_name` with the one redirect
// URI and the authorization_code and refresh_token grants.
base::Result<ClientCredentials> register_client(const net::HttpClient& client,
                                                const AuthorizationServerMetadata& server,
                                                const std::string& redirect_uri,
                                                const std::vector<std::string>& scopes = {},
                                                const std::string& client_name = kClientName,
                                                const base::CancellationToken& token = {});

struct AuthorizationRequest {
  ClientCredentials client;
  std::string redirect_uri;
  std::vector<std::string> scopes{};
  std::string resource;  // the server URL the token is for
};

// One started sign-in: what the callback and the exchange need.
struct PendingAuthorization {
  std::string authorization_url;
  std::string state;
  std::string code_verifier;
  AuthorizationRequest request;
};

// A fresh verifier and state; the URL carries response_type, client_id,
// redirect_uri, state, the S256 challenge, scope (when any) and resource.
base::Result<PendingAuthorization> start_authorization(const AuthorizationServerMetadata& server,
                                                       AuthorizationRequest request);

// The parameters of an authorization response; each the first of its name.
struct CallbackParams {
  std::optional<std::string> code{};
  std::optional<std::string> state{};
  std::optional<std::string> iss{};
  std::optional<std::string> error{};
  std::optional<std::string> error_description{};
};

// The query of `callback_url`; fails only when it is not a URL.
base::Result<CallbackParams> parse_callback(const std::string& callback_url);

// The code of a callback. The state must be the pending one; an `error`
// parameter with the right state is a refusal (Refused, message
// "<error>[: <error_description>]"); an `iss` must be the issuer, and must be
// present when the server announces it.
base::Result<std::string> read_callback(const CallbackParams& callback, const PendingAuthorization& pending,
                                        const AuthorizationServerMetadata& server);
base::Result<std::string> read_callback(const std::string& callback_url, const PendingAuthorization& pending,
                                        const AuthorizationServerMetadata& server);

// The scopes of a "scope" value: the words between single blanks.
std::vector<std::string> split_scopes(std::string_view text);

struct TokenResponse {
  std::string access_token;
  std::string token_type;
  std::optional<std::uint64_t> expires_in{};
  std::optional<std::string> refresh_token{};
  // nullopt when the answer leaves "scope" out.
  std::optional<std::vector<std::string>> scopes{};
  base::Json raw{};
};

base::Result<TokenResponse> exchange_code(const net::HttpClient& client, const AuthorizationServerMetadata& server,
                                          const PendingAuthorization& pending, const std::string& code,
                                          const base::CancellationToken& token = {});

// A refresh keeps `refresh_token` when the answer does not replace it.
base::Result<TokenResponse> refresh_token(const net::HttpClient& client, const AuthorizationServerMetadata& server,
                                          const ClientCredentials& credentials, const std::string& refresh,
                                          const std::string& resource, const base::CancellationToken& token = {});

}  // namespace nuvex::mcp::auth
