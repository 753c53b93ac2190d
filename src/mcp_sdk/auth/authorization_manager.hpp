#pragma once

// The credentials of one OAuth-protected MCP server while a connection uses
// them: the access token handed to every request, renewed with the refresh
// token shortly before it runs out, and kept in a CredentialStore so the next
// run starts from them.
//
// Thread-safe: every method may be called from any thread, also at once. A
// refresh is one job shared by every caller that needs it while it runs:
// however many requests find the token due at the same moment, one refresh
// request reaches the token endpoint and all of them get its answer. A
// caller's token only ends that caller's wait; the shared refresh goes on for
// the others and ends with the manager.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "mcp_sdk/auth/credential_store.hpp"
#include "mcp_sdk/auth/metadata.hpp"
#include "mcp_sdk/auth/oauth_client.hpp"
#include "net/http_client.hpp"

namespace nuvex::mcp::auth {

// A token with less than this left is renewed before it is used.
inline constexpr std::chrono::seconds kRefreshMargin{30};

// Whether `credentials`' access token is due for renewal at `now` (Unix
// seconds): no token answer at all is due; no lifetime or no time of receipt
// is never due; otherwise due with 29 seconds or less left.
bool access_token_due(const StoredCredentials& credentials, std::int64_t now);

// How this program presents itself to the authorization server.
struct ClientConfig {
  std::string client_id;
  std::optional<std::string> client_secret{};
  std::vector<std::string> scopes{};
  // Must be an absolute URL.
  std::string redirect_uri;
  std::string application_type = "native";
};

namespace detail {
struct ManagerState;
}

class AuthorizationManager {
 public:
  // Fails with AuthError::Internal when `server_url` is not an absolute URL.
  // The HTTP client used for discovery and refreshes is built from `http`
  // (the system's trust store and proxy settings unless it says otherwise);
  // every authorization request gets kConnectTimeout to connect, and fails
  // after `http`'s read time-out (kReadTimeout when it sets none) without a
  // byte from the server.
  static base::Result<std::shared_ptr<AuthorizationManager>> create(std::string server_url,
                                                                    net::HttpClientOptions http = {});

  // What the discovery already done by a sign-in found, so a manager made
  // from it need not ask again.
  struct Discovered {
    ProtectedResourceMetadata resource;
    AuthorizationServerMetadata server;
  };
  // A manager holding the result of a sign-in. `client` carries the secret
  // the stored credentials leave out.
  static std::shared_ptr<AuthorizationManager> from_sign_in(std::string server_url, net::HttpClientOptions http,
                                                            std::optional<Discovered> discovered,
                                                            ClientCredentials client, StoredCredentials credentials);

  ~AuthorizationManager();
  AuthorizationManager(const AuthorizationManager&) = delete;
  AuthorizationManager& operator=(const AuthorizationManager&) = delete;

  const std::string& server_url() const;

  // Later refreshes save through `store`; clearing clears it.
  void set_credential_store(std::shared_ptr<CredentialStore> store);

  // Takes the store's credentials when they hold a token answer: true then,
  // false when the store has none (or no store is attached).
  base::Result<bool> initialize_from_store();

  // The client used from now on. Fails with AuthError::Internal, changing
  // nothing, when the redirect URI is not an absolute URL.
  base::Result<void> configure_client(ClientConfig config);

  // Renews the access token with the refresh token now (joining a refresh
  // already under way): discovery first when it has not been done, then the
  // refresh grant naming the resource, then the new credentials saved through
  // the store with the time of receipt. The answer, or why there is none; a
  // failed save is reported although the new token is kept and used.
  base::Result<TokenResponse> refresh(const base::CancellationToken& token = {});

  // The access token to send, renewed first when due. When renewing fails
  // (no refresh token, the server refuses it) the current token is handed
  // out anyway, so the server's own answer (a 401 with its challenge) tells
  // the caller what to do next. Fails only when there is no token at all or
  // `token` is cancelled while waiting for the refresh.
  base::Result<std::string> access_token(const base::CancellationToken& token = {});

  // A copy of the credentials held now.
  std::optional<StoredCredentials> credentials() const;

  // Forgets the credentials here and in the store.
  base::Result<void> clear_credentials();

 private:
  explicit AuthorizationManager(std::shared_ptr<detail::ManagerState> state);
  std::shared_ptr<detail::ManagerState> state_;
};

}  // namespace nuvex::mcp::auth
