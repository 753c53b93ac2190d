#pragma once

// Sign-in to a workspace host whose authorization server publishes OAuth
// metadata under "oidc/": the authorization-code grant with PKCE through the
// browser and a callback on the loopback interface, tokens kept in one file
// per host, client and scope list under "databricks/oauth", refreshed when
// expired.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/json.hpp"
#include "net/http_client.hpp"
#include "net/loopback_server.hpp"
#include "net/url.hpp"

namespace nuvex::providers::workspace_oauth {

struct OidcEndpoints {
  std::string authorization_endpoint;
  std::string token_endpoint;
};

struct TokenData {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::chrono::system_clock::time_point> expires_at;
  bool operator==(const TokenData&) const = default;
};

// Whether a browser sign-in may start when no usable token is stored: every
// terminal chat (whichever command starts it) and `nuvex configure` allow
// it while they run; a
// headless run or a protocol server never opens a browser on its own. The
// allowance holds for the whole process, as the turns of an interactive
// session run on threads of their own.
class [[nodiscard]] InteractiveLoginScope {
 public:
  InteractiveLoginScope();
  ~InteractiveLoginScope();
  InteractiveLoginScope(const InteractiveLoginScope&) = delete;
  InteractiveLoginScope& operator=(const InteractiveLoginScope&) = delete;
};
bool interactive_login_allowed();

// The error `get_oauth_token` gives when a sign-in is needed but not allowed.
struct SignInRequired {};

// "databricks/oauth/<sha256 of host, client id and scopes>.json" under the
// configuration directory.
std::filesystem::path token_file(std::string_view host, std::string_view client_id,
                                 const std::vector<std::string>& scopes);
// None for a missing, unreadable or malformed file and for a record without
// a refresh token.
std::optional<TokenData> load_token(const std::filesystem::path& path);
base::Result<void> save_token(const std::filesystem::path& path, const TokenData& token);

// HTTPS, or plain http to a loopback host; anything else is refused.
enum class EndpointTransport { Https, Loopback };
base::Result<EndpointTransport> endpoint_transport(const net::Url& url);
// A client that keeps to the endpoint's rule, redirects included.
base::Result<net::HttpClient> secure_client_for_endpoint(const net::Url& url);

base::Result<OidcEndpoints> get_workspace_endpoints(std::string_view host, const base::CancellationToken& token = {});

// "access_token" required; the previous refresh token stands in for a
// missing one; a non-negative whole "expires_in" sets the expiry.
base::Result<TokenData> extract_token_data(const base::Json& answer, std::optional<std::string> previous_refresh);

// One sign-in attempt with its own state and verifier.
class OAuthFlow {
 public:
  OAuthFlow(OidcEndpoints endpoints, std::string client_id, std::string redirect_url, std::vector<std::string> scopes);

  std::string get_authorization_url_with_redirect(std::string_view redirect_uri) const;
  // Opens the browser (or shows the address on standard error) and waits up
  // to 60 seconds for the callback.
  base::Result<TokenData> execute(const base::CancellationToken& token = {}) const;
  base::Result<TokenData> refresh_token(const std::string& refresh, const base::CancellationToken& token = {}) const;
  base::Result<TokenData> exchange_code_for_token_with_redirect(const std::string& code, const std::string& redirect_uri,
                                                                const base::CancellationToken& token = {}) const;

  const std::string& state() const { return state_; }

 private:
  OidcEndpoints endpoints_;
  std::string client_id_;
  std::string redirect_url_;
  std::vector<std::string> scopes_;
  std::string state_;
  std::string verifier_;
};

// The callback routes of one login: "/" checks the state and hands the code
// (or the server's error) to `deliver`, which says whether a login still
// waited for it.
struct CallbackOutcome {
  std::optional<std::string> code;
  std::optional<std::string> error;
};
net::LoopbackResponse callback_page(const net::LoopbackRequest& request, std::string_view expected_state,
                                    const std::function<bool(CallbackOutcome)>& deliver);

// A stored token while it has not expired, else a refreshed one, else a new
// browser sign-in when `interactive_login_allowed` (an error carrying
// `SignInRequired` otherwise). Calls for one token file run one at a time.
base::Result<std::string> get_oauth_token(const std::string& host, const std::string& client_id,
                                          const std::string& redirect_url, const std::vector<std::string>& scopes,
                                          const base::CancellationToken& token = {});

// Removes "databricks/oauth" with everything in it; no folder is success.
base::Result<void> cleanup_oauth_cache();

}  // namespace nuvex::providers::workspace_oauth
