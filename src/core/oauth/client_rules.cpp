#include "core/oauth/client_rules.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <set>

#include "base/process.hpp"
#include "core/oauth/settings.hpp"
#include "mcp_sdk/auth/challenge.hpp"
#include "net/url.hpp"

namespace nuvex::oauth {
namespace {

std::set<std::string> as_set(const std::vector<std::string>& scopes) { return {scopes.begin(), scopes.end()}; }

void append_unique(std::vector<std::string>& out, const std::vector<std::string>& more) {
  for (const auto& scope : more)
    if (std::find(out.begin(), out.end(), scope) == out.end()) out.push_back(scope);
}

std::mutex process_secret_mu;
std::optional<std::string> process_secret;

}  // namespace

std::optional<StaticOAuthClientConfig> env_static_oauth_client() {
  auto id = base::env_utf8("NUVEX_MCP_OAUTH_CLIENT_ID");
  if (!id) return std::nullopt;
  std::optional<std::string> secret;
  {
    std::lock_guard lk(process_secret_mu);
    secret = process_secret;
  }
  if (!secret) secret = base::env_utf8("NUVEX_MCP_OAUTH_CLIENT_SECRET");
  return StaticOAuthClientConfig{std::move(*id), std::move(secret), {}};
}

void set_process_client_secret(std::string secret) {
  std::lock_guard lk(process_secret_mu);
  process_secret = std::move(secret);
}

base::Result<void> configure_static_client(mcp::auth::AuthorizationManager& manager,
                                           const std::optional<StaticOAuthClientConfig>& static_client,
                                           const std::string& redirect_uri) {
  if (!static_client) return {};
  return manager.configure_client(mcp::auth::ClientConfig{.client_id = static_client->client_id,
                                                          .client_secret = static_client->client_secret,
                                                          .scopes = {},
                                                          .redirect_uri = redirect_uri,
                                                          .application_type = "native"});
}

mcp::auth::SignInRequest build_authorization_request(const std::string& redirect_uri,
                                                     const std::optional<StaticOAuthClientConfig>& static_client,
                                                     const std::optional<std::string>& challenge,
                                                     const std::string& server_url,
                                                     const std::vector<std::string>& granted_scopes) {
  mcp::auth::SignInRequest request{.redirect_uri = redirect_uri, .client_name = mcp::auth::kClientName};
  if (static_client) {
    request.client_id = static_client->client_id;
    if (static_client->client_secret) request.client_secret = *static_client->client_secret;
    if (!static_client->scopes.empty()) request.scopes = static_client->scopes;
  } else {
    auto configured = base::env_utf8("NUVEX_MCP_OAUTH_CLIENT_METADATA_URL");
    request.client_metadata_url_configured = configured.has_value();
    request.client_metadata_url = configured ? std::move(*configured) : std::string(kDefaultClientMetadataUrl);
  }
  if (!challenge) return request;

  // A step-up must not lose what was granted before: the new token replaces
  // the old one, so it has to carry every scope still needed.
  std::vector<std::string> scopes;
  append_unique(scopes, granted_scopes);
  if (static_client) append_unique(scopes, static_client->scopes);
  if (net::Url::parse(server_url)) {
    if (auto parsed = mcp::auth::parse_bearer_challenge(*challenge)) append_unique(scopes, parsed->scopes());
  }
  if (!scopes.empty()) request.scopes = std::move(scopes);
  request.challenge = *challenge;
  return request;
}

bool configured_scopes_changed(const std::optional<StaticOAuthClientConfig>& static_client,
                               const std::optional<std::vector<std::string>>& requested_scopes,
                               const std::vector<std::string>& granted_scopes) {
  // Scopes recorded by a static client that is no longer configured.
  if (!static_client) return requested_scopes.has_value();
  if (requested_scopes) return as_set(*requested_scopes) != as_set(static_client->scopes);
  // Nothing recorded (a record from before scopes were recorded): the grant
  // must at least cover what is configured.
  const auto granted = as_set(granted_scopes);
  return std::any_of(static_client->scopes.begin(), static_client->scopes.end(),
                     [&](const std::string& scope) { return !granted.contains(scope); });
}

bool access_token_needs_refresh(const mcp::auth::StoredCredentials& credentials,
                                std::chrono::system_clock::time_point now) {
  if (!credentials.token_response) return true;
  const auto& lifetime = credentials.token_response->expires_in;
  if (!lifetime || !credentials.token_received_at) return false;
  const std::int64_t now_seconds = std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count();
  const std::int64_t received = *credentials.token_received_at;
  // In unsigned arithmetic so that a receipt time far in the past cannot
  // overflow; a receipt in the future or a clock before the epoch leaves the
  // whole lifetime.
  const std::uint64_t elapsed = now_seconds >= 0 && now_seconds > received
                                    ? static_cast<std::uint64_t>(now_seconds) - static_cast<std::uint64_t>(received)
                                    : 0;
  const std::uint64_t remaining = *lifetime > elapsed ? *lifetime - elapsed : 0;
  return remaining < 30;
}

bool restore_omitted_scopes(mcp::auth::TokenResponse& response, const std::vector<std::string>& previous_granted) {
  if (previous_granted.empty() || response.scopes) return false;
  response.scopes = previous_granted;
  return true;
}

std::vector<std::string> resolve_refreshed_granted_scopes(const std::optional<std::vector<std::string>>& refreshed,
                                                          const std::vector<std::string>& previous_granted) {
  return refreshed ? *refreshed : previous_granted;
}

}  // namespace nuvex::oauth
