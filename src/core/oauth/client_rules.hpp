#pragma once

// The small rules a sign-in to an MCP server follows: which client it
// presents (a pre-registered one from the extension or the environment, a
// client-ID metadata document, or registration under "nuvex"), what the
// authorization request carries, when stored credentials no longer fit the
// configuration, when an access token is due for refresh, and how scopes
// survive a refresh whose answer leaves them out.
//
// Plain functions of their arguments and the environment, no state; only
// configure_static_client changes something, the manager it is given.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "mcp_sdk/auth/authorization_manager.hpp"
#include "mcp_sdk/auth/credential_store.hpp"
#include "mcp_sdk/auth/oauth_client.hpp"
#include "mcp_sdk/auth/sign_in_request.hpp"

namespace nuvex::oauth {

// Where the product's client-ID metadata document is meant to be published;
// a reserved name until there is a real one, so no server is ever sent
// somewhere it could fetch. NUVEX_MCP_OAUTH_CLIENT_METADATA_URL overrides it.
inline constexpr const char* kDefaultClientMetadataUrl = "https://nuvex.example/oauth/client-metadata.json";

// A pre-registered OAuth client of one MCP server.
struct StaticOAuthClientConfig {
  std::string client_id;
  std::optional<std::string> client_secret;
  // As configured, order kept; may be empty.
  std::vector<std::string> scopes;
  bool operator==(const StaticOAuthClientConfig&) const = default;
};

// NUVEX_MCP_OAUTH_CLIENT_ID (unchanged, an empty value too) with
// NUVEX_MCP_OAUTH_CLIENT_SECRET when that is set, and no scopes; nullopt
// without the identifier, whatever the secret says. A secret handed over by
// `set_process_client_secret` takes the variable's place.
std::optional<StaticOAuthClientConfig> env_static_oauth_client();

// The client secret for `env_static_oauth_client` from here on, kept in
// this process's memory: a secret put into the environment would be
// inherited by every child the process starts.
void set_process_client_secret(std::string secret);

// The request of one browser sign-in. A static client brings its identifier,
// secret and scopes; without one the request names the metadata document
// (the environment's address, else the built-in one). A challenge widens the
// scopes to the granted ones, the static client's and the challenge's own
// "scope", first occurrence kept; `server_url` must parse for the challenge's
// scopes to count. Never fails.
mcp::auth::SignInRequest build_authorization_request(const std::string& redirect_uri,
                                                     const std::optional<StaticOAuthClientConfig>& static_client,
                                                     const std::optional<std::string>& challenge,
                                                     const std::string& server_url,
                                                     const std::vector<std::string>& granted_scopes);

// Hands a static client (its identifier and secret, no scopes, the
// application type "native") to `manager`; without one it succeeds at once
// and changes nothing. The manager's error, for an unusable redirect URI,
// comes back unchanged.
base::Result<void> configure_static_client(mcp::auth::AuthorizationManager& manager,
                                           const std::optional<StaticOAuthClientConfig>& static_client,
                                           const std::string& redirect_uri);

// Whether the scopes the configuration asks for now differ from what the
// stored credentials were obtained for. Scopes compare as sets.
bool configured_scopes_changed(const std::optional<StaticOAuthClientConfig>& static_client,
                               const std::optional<std::vector<std::string>>& requested_scopes,
                               const std::vector<std::string>& granted_scopes);

// Due when there is no token at all, or when a token of known lifetime and
// receipt has under 30 seconds left at `now`. A token without either is
// never due: nothing says it expires.
bool access_token_needs_refresh(const mcp::auth::StoredCredentials& credentials,
                                std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// A refresh answer that leaves "scope" out keeps the scopes granted before
// (RFC 6749 section 5.1): fills them in and says so. Nothing changes when the
// answer names scopes or nothing was granted.
bool restore_omitted_scopes(mcp::auth::TokenResponse& response, const std::vector<std::string>& previous_granted);

// The refreshed scopes when the answer named any (an empty list too), else
// the ones granted before.
std::vector<std::string> resolve_refreshed_granted_scopes(const std::optional<std::vector<std::string>>& refreshed,
                                                          const std::vector<std::string>& previous_granted);

}  // namespace nuvex::oauth
