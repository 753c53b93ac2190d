#include "mcp_sdk/auth/authorization_manager.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/log.hpp"
#include "base/task_pool.hpp"
#include "base/time.hpp"
#include "mcp_sdk/auth/error.hpp"
#include "net/url.hpp"

namespace nuvex::mcp::auth {

namespace {

using Kind = AuthError::Kind;

// After an automatic refresh failed, requests go on with the token they
// have for this long before one tries again, so a server refusing refreshes
// is not asked once per request.
constexpr auto kRetryPause = std::chrono::seconds(5);

base::Result<void> check_absolute_url(const std::string& text, const char* what) {
  auto url = net::Url::parse(text);
  if (!url || !url->host() || url->host()->empty())
    return std::unexpected(auth_error(Kind::Internal, std::string(what) + " is not an absolute URL: \"" + text + "\""));
  return {};
}

}  // namespace

bool access_token_due(const StoredCredentials& credentials, std::int64_t now) {
  if (!credentials.token_response) return true;
  const auto& lifetime = credentials.token_response->expires_in;
  if (!lifetime || !credentials.token_received_at) return false;
  const std::uint64_t elapsed =
      now > *credentials.token_received_at ? static_cast<std::uint64_t>(now - *credentials.token_received_at) : 0;
  const std::uint64_t left = *lifetime > elapsed ? *lifetime - elapsed : 0;
  return left < static_cast<std::uint64_t>(kRefreshMargin.count());
}

namespace detail {

struct RefreshOutcome {
  base::Result<TokenResponse> response;
  std::optional<base::Error> save_error{};
};

struct ManagerState : std::enable_shared_from_this<ManagerState> {
  ManagerState(std::string url, const net::HttpClientOptions& options)
      : server_url(std::move(url)), http(with_unattended_bounds(options)) {}

  const std::string server_url;
  const net::HttpClient http;
  // Ends a refresh under way when the manager goes.
  const base::CancellationToken life;

  std::mutex mu;
  std::condition_variable cv;
  std::shared_ptr<CredentialStore> store;
  std::optional<ClientCredentials> client;
  std::optional<StoredCredentials> credentials;
  std::optional<AuthorizationManager::Discovered> discovered;
  // Moves whenever the credentials are replaced or cleared from outside a
  // refresh, so a refresh that began before does not bring old ones back.
  std::uint64_t epoch = 0;
  bool refreshing = false;
  std::uint64_t refreshes_done = 0;
  std::shared_ptr<const RefreshOutcome> last_outcome;
  std::optional<base::Clock::time_point> automatic_retry_after;

  // Joins the refresh under way or starts one, then waits for its outcome.
  base::Result<std::shared_ptr<const RefreshOutcome>> shared_refresh(const base::CancellationToken& token) {
    std::unique_lock lk(mu);
    if (!refreshing) {
      refreshing = true;
      base::spawn([self = shared_from_this()] { self->run_refresh(); }).detach();
    }
    const std::uint64_t waiting_for = refreshes_done + 1;
    auto waited = base::cancellable_wait(lk, cv, token, {}, [&] { return refreshes_done >= waiting_for; });
    if (!waited) return std::unexpected(base::cancelled_error("cancelled while waiting for the token refresh"));
    return last_outcome;
  }

  void run_refresh() {
    std::unique_lock lk(mu);
    const std::uint64_t started_epoch = epoch;
    auto client_now = client;
    auto credentials_now = credentials;
    auto discovered_now = discovered;
    auto store_now = store;
    lk.unlock();

    RefreshOutcome outcome{refresh_once(client_now, credentials_now, discovered_now)};
    std::optional<StoredCredentials> renewed;
    if (outcome.response) {
      renewed = *credentials_now;
      renewed->token_response = *outcome.response;
      if (outcome.response->scopes) renewed->granted_scopes = *outcome.response->scopes;
      renewed->token_received_at = base::unix_now_seconds();
      lk.lock();
      const bool current = epoch == started_epoch;
      lk.unlock();
      if (current && store_now)
        if (auto saved = store_now->save(*renewed); !saved) outcome.save_error = std::move(saved).error();
    }

    lk.lock();
    if (discovered_now && !discovered) discovered = std::move(discovered_now);
    if (renewed && epoch == started_epoch) credentials = std::move(renewed);
    automatic_retry_after.reset();
    if (!outcome.response) automatic_retry_after = base::Clock::now() + kRetryPause;
    last_outcome = std::make_shared<const RefreshOutcome>(std::move(outcome));
    ++refreshes_done;
    refreshing = false;
    cv.notify_all();
  }

  base::Result<TokenResponse> refresh_once(const std::optional<ClientCredentials>& client_now,
                                           const std::optional<StoredCredentials>& credentials_now,
                                           std::optional<AuthorizationManager::Discovered>& discovered_now) {
    if (!credentials_now || !credentials_now->token_response)
      return std::unexpected(auth_error(Kind::Token, "no credentials to refresh"));
    if (!credentials_now->token_response->refresh_token)
      return std::unexpected(auth_error(Kind::Token, "the token answer carries no refresh token"));
    if (!client_now || client_now->client_id.empty())
      return std::unexpected(auth_error(Kind::Token, "no client to refresh the token for"));
    if (!discovered_now) {
      auto resource = discover_protected_resource(http, server_url, std::nullopt, life);
      if (!resource) return std::unexpected(std::move(resource).error());
      auto server = discover_authorization_server(http, resource->authorization_servers.front(), life);
      if (!server) return std::unexpected(std::move(server).error());
      discovered_now = AuthorizationManager::Discovered{std::move(*resource), std::move(*server)};
    }
    const std::string& resource =
        discovered_now->resource.resource.empty() ? server_url : discovered_now->resource.resource;
    return refresh_token(http, discovered_now->server, *client_now, *credentials_now->token_response->refresh_token,
                         resource, life);
  }
};

}  // namespace detail

AuthorizationManager::AuthorizationManager(std::shared_ptr<detail::ManagerState> state) : state_(std::move(state)) {}

AuthorizationManager::~AuthorizationManager() { state_->life.cancel(); }

base::Result<std::shared_ptr<AuthorizationManager>> AuthorizationManager::create(std::string server_url,
                                                                                 net::HttpClientOptions http) {
  if (auto checked = check_absolute_url(server_url, "the server URL"); !checked)
    return std::unexpected(std::move(checked).error());
  return std::shared_ptr<AuthorizationManager>(
      new AuthorizationManager(std::make_shared<detail::ManagerState>(std::move(server_url), http)));
}

std::shared_ptr<AuthorizationManager> AuthorizationManager::from_sign_in(std::string server_url,
                                                                         net::HttpClientOptions http,
                                                                         std::optional<Discovered> discovered,
                                                                         ClientCredentials client,
                                                                         StoredCredentials credentials) {
  auto state = std::make_shared<detail::ManagerState>(std::move(server_url), http);
  state->discovered = std::move(discovered);
  state->client = std::move(client);
  state->credentials = std::move(credentials);
  return std::shared_ptr<AuthorizationManager>(new AuthorizationManager(std::move(state)));
}

const std::string& AuthorizationManager::server_url() const { return state_->server_url; }

void AuthorizationManager::set_credential_store(std::shared_ptr<CredentialStore> store) {
  std::lock_guard lk(state_->mu);
  state_->store = std::move(store);
}

base::Result<bool> AuthorizationManager::initialize_from_store() {
  std::unique_lock lk(state_->mu);
  auto store = state_->store;
  lk.unlock();
  if (!store) return false;
  auto loaded = store->load();
  if (!loaded || !loaded->token_response) return false;
  lk.lock();
  // A secret configured for the same client stays; another client's does not.
  if (!state_->client || state_->client->client_id != loaded->client_id)
    state_->client = ClientCredentials{loaded->client_id};
  state_->credentials = std::move(*loaded);
  state_->automatic_retry_after.reset();
  ++state_->epoch;
  return true;
}

base::Result<void> AuthorizationManager::configure_client(ClientConfig config) {
  if (auto checked = check_absolute_url(config.redirect_uri, "the redirect URI"); !checked)
    return std::unexpected(std::move(checked).error());
  std::lock_guard lk(state_->mu);
  state_->client = ClientCredentials{std::move(config.client_id), std::move(config.client_secret)};
  return {};
}

base::Result<TokenResponse> AuthorizationManager::refresh(const base::CancellationToken& token) {
  auto outcome = state_->shared_refresh(token);
  if (!outcome) return std::unexpected(std::move(outcome).error());
  const auto& done = **outcome;
  if (!done.response) return std::unexpected(done.response.error());
  if (done.save_error) return std::unexpected(*done.save_error);
  return *done.response;
}

base::Result<std::string> AuthorizationManager::access_token(const base::CancellationToken& token) {
  auto& s = *state_;
  std::unique_lock lk(s.mu);
  if (!s.credentials || !s.credentials->token_response)
    return std::unexpected(auth_error(Kind::Token, "no access token for " + s.server_url));
  const bool due = access_token_due(*s.credentials, base::unix_now_seconds());
  const bool can_refresh = s.credentials->token_response->refresh_token.has_value();
  const bool paused = s.automatic_retry_after && base::Clock::now() < *s.automatic_retry_after;
  if (!due || !can_refresh || (paused && !s.refreshing)) return s.credentials->token_response->access_token;
  lk.unlock();

  auto outcome = s.shared_refresh(token);
  if (!outcome) return std::unexpected(std::move(outcome).error());
  if (!(*outcome)->response)
    base::log::warn("OAuth token refresh failed; sending the current token",
                    {{"server", s.server_url}, {"error", (*outcome)->response.error().full_message()}});
  else if ((*outcome)->save_error)
    base::log::warn("refreshed OAuth credentials could not be saved",
                    {{"server", s.server_url}, {"error", (*outcome)->save_error->full_message()}});
  lk.lock();
  if (!s.credentials || !s.credentials->token_response)
    return std::unexpected(auth_error(Kind::Token, "no access token for " + s.server_url));
  return s.credentials->token_response->access_token;
}

std::optional<StoredCredentials> AuthorizationManager::credentials() const {
  std::lock_guard lk(state_->mu);
  return state_->credentials;
}

base::Result<void> AuthorizationManager::clear_credentials() {
  std::unique_lock lk(state_->mu);
  state_->credentials.reset();
  ++state_->epoch;
  auto store = state_->store;
  lk.unlock();
  if (!store) return {};
  return store->clear();
}

}  // namespace nuvex::mcp::auth
