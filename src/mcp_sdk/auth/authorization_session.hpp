#pragma once

// One browser sign-in to an OAuth-protected MCP server, from the
// authorization URL to the tokens: discovery (the challenge's
// `resource_metadata` first, else the well-known URLs), the client's
// presentation, the PKCE authorization URL, the callback's checks and the
// code exchange. What it ends with becomes an AuthorizationManager.
//
// Thread-safe: every method may be called from any thread (the callback
// route reads `expected_state` while the flow waits); calls are serialised,
// so a slow `start` or `complete` delays the others.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "mcp_sdk/auth/authorization_manager.hpp"
#include "mcp_sdk/auth/credential_store.hpp"
#include "mcp_sdk/auth/metadata.hpp"
#include "mcp_sdk/auth/oauth_client.hpp"
#include "mcp_sdk/auth/sign_in_request.hpp"
#include "net/http_client.hpp"

namespace nuvex::mcp::auth {

// How the client presents itself, as `choose_presentation` decides.
enum class ClientPresentation {
  Static,            // the request's pre-registered client id
  MetadataDocument,  // the metadata document's URL as client id
  Registration,      // dynamic registration (RFC 7591)
};

// Static when the request names a client id; else the metadata document
// when the server supports such documents, the request has its URL and the
// URL was configured or the server offers no registration; else
// registration.
ClientPresentation choose_presentation(const SignInRequest& request, const AuthorizationServerMetadata& server);

class AuthorizationSession {
 public:
  // Fails with AuthError::Internal when `server_url` is not an absolute URL.
  // `http` as for AuthorizationManager::create.
  static base::Result<std::unique_ptr<AuthorizationSession>> create(std::string server_url,
                                                                    net::HttpClientOptions http = {});

  // Discovers, presents the client (registering it when that is the
  // choice), resolves the scopes (the request's, else the resource's
  // `scopes_supported`, else none) and returns the authorization URL. A
  // second start begins a new sign-in; the first one's callback no longer
  // matches.
  base::Result<std::string> start(const SignInRequest& request, const base::CancellationToken& token = {});

  // The `state` the callback must carry (also after `complete`, so a
  // repeated callback can still be told from a forged one); none before
  // `start`.
  std::optional<std::string> expected_state() const;
  // The scopes asked for by the started sign-in.
  std::vector<std::string> resolved_scopes() const;

  // Checks the callback (state, then `iss` when given or announced, then a
  // refusal: AuthError::Refused with "<error>[: <error_description>]") and
  // exchanges its code with the verifier. Once it succeeded, later calls
  // fail with AuthError::Callback and send nothing.
  base::Result<void> complete(const CallbackParams& callback, const base::CancellationToken& token = {});

  // What the exchange (or `set_credentials`) left: the client id, the token
  // answer, the granted scopes (the answer's, else the resolved ones), the
  // time of receipt and the issuer. AuthError::Internal before either.
  base::Result<StoredCredentials> credentials() const;

  // Takes credentials obtained elsewhere (a stored record with a refreshed
  // answer), so `into_manager` hands them on. Fails with AuthError::Internal
  // without a token answer.
  base::Result<void> set_credentials(StoredCredentials credentials);

  // A manager holding the credentials and what discovery found; none before
  // `complete` or `set_credentials` succeeded.
  std::shared_ptr<AuthorizationManager> into_manager() const;

  const std::string& server_url() const { return server_url_; }

 private:
  AuthorizationSession(std::string server_url, net::HttpClientOptions http);

  const std::string server_url_;
  const net::HttpClientOptions http_options_;
  const net::HttpClient http_;
  mutable std::mutex mu_;
  std::optional<AuthorizationManager::Discovered> discovered_;
  std::optional<PendingAuthorization> pending_;
  std::vector<std::string> resolved_scopes_;
  std::optional<ClientCredentials> client_;
  std::optional<StoredCredentials> credentials_;
};

}  // namespace nuvex::mcp::auth
