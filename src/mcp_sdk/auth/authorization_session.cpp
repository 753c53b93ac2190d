#include "mcp_sdk/auth/authorization_session.hpp"

#include <utility>

#include "base/time.hpp"
#include "mcp_sdk/auth/challenge.hpp"
#include "mcp_sdk/auth/error.hpp"
#include "net/url.hpp"

namespace nuvex::mcp::auth {

namespace {

using Kind = AuthError::Kind;

}  // namespace

ClientPresentation choose_presentation(const SignInRequest& request, const AuthorizationServerMetadata& server) {
  if (!request.client_id.empty()) return ClientPresentation::Static;
  if (server.client_id_metadata_document_supported && !request.client_metadata_url.empty() &&
      (request.client_metadata_url_configured || !server.registration_endpoint))
    return ClientPresentation::MetadataDocument;
  return ClientPresentation::Registration;
}

AuthorizationSession::AuthorizationSession(std::string server_url, net::HttpClientOptions http)
    : server_url_(std::move(server_url)), http_options_(with_unattended_bounds(std::move(http))), http_(http_options_) {}

base::Result<std::unique_ptr<AuthorizationSession>> AuthorizationSession::create(std::string server_url,
                                                                                 net::HttpClientOptions http) {
  auto url = net::Url::parse(server_url);
  if (!url || !url->host() || url->host()->empty())
    return std::unexpected(auth_error(Kind::Internal, "the server URL is not an absolute URL: \"" + server_url + "\""));
  return std::unique_ptr<AuthorizationSession>(new AuthorizationSession(std::move(server_url), std::move(http)));
}

base::Result<std::string> AuthorizationSession::start(const SignInRequest& request,
                                                      const base::CancellationToken& token) {
  std::lock_guard lk(mu_);
  std::optional<std::string> resource_metadata;
  if (!request.challenge.empty())
    if (auto challenge = parse_bearer_challenge(request.challenge)) resource_metadata = challenge->resource_metadata();

  // Discovery is redone for every start: a new challenge may point elsewhere.
  auto resource = discover_protected_resource(http_, server_url_, resource_metadata, token);
  if (!resource) return std::unexpected(std::move(resource).error());
  auto server = discover_authorization_server(http_, resource->authorization_servers.front(), token);
  if (!server) return std::unexpected(std::move(server).error());

  std::vector<std::string> scopes = !request.scopes.empty() ? request.scopes : resource->scopes_supported;

  ClientCredentials client;
  switch (choose_presentation(request, *server)) {
    case ClientPresentation::Static:
      client.client_id = request.client_id;
      if (!request.client_secret.empty()) client.client_secret = request.client_secret;
      break;
    case ClientPresentation::MetadataDocument: client.client_id = request.client_metadata_url; break;
    case ClientPresentation::Registration: {
      const std::string& name = request.client_name.empty() ? std::string(kClientName) : request.client_name;
      auto registered = register_client(http_, *server, request.redirect_uri, scopes, name, token);
      if (!registered) return std::unexpected(std::move(registered).error());
      client = std::move(*registered);
      break;
    }
  }

  const std::string target = resource->resource.empty() ? server_url_ : resource->resource;
  auto pending = start_authorization(*server, {client, request.redirect_uri, scopes, target});
  if (!pending) return std::unexpected(std::move(pending).error());

  discovered_ = AuthorizationManager::Discovered{std::move(*resource), std::move(*server)};
  resolved_scopes_ = std::move(scopes);
  client_ = std::move(client);
  pending_ = std::move(*pending);
  credentials_.reset();
  return pending_->authorization_url;
}

std::optional<std::string> AuthorizationSession::expected_state() const {
  std::lock_guard lk(mu_);
  if (!pending_) return std::nullopt;
  return pending_->state;
}

std::vector<std::string> AuthorizationSession::resolved_scopes() const {
  std::lock_guard lk(mu_);
  return resolved_scopes_;
}

base::Result<void> AuthorizationSession::complete(const CallbackParams& callback,
                                                  const base::CancellationToken& token) {
  std::lock_guard lk(mu_);
  if (!pending_ || !discovered_) return std::unexpected(auth_error(Kind::Internal, "no sign-in has been started"));
  // The code has done its work; a replayed callback must not reach the token
  // endpoint again.
  if (credentials_) return std::unexpected(auth_error(Kind::Callback, "the sign-in is already complete"));
  auto code = read_callback(callback, *pending_, discovered_->server);
  if (!code) return std::unexpected(std::move(code).error());
  auto response = exchange_code(http_, discovered_->server, *pending_, *code, token);
  if (!response) return std::unexpected(std::move(response).error());
  StoredCredentials out;
  out.client_id = client_->client_id;
  out.granted_scopes = response->scopes ? *response->scopes : resolved_scopes_;
  out.token_response = std::move(*response);
  out.token_received_at = base::unix_now_seconds();
  out.issuer = discovered_->server.issuer;
  credentials_ = std::move(out);
  return {};
}

base::Result<StoredCredentials> AuthorizationSession::credentials() const {
  std::lock_guard lk(mu_);
  if (!credentials_) return std::unexpected(auth_error(Kind::Internal, "the sign-in has no credentials yet"));
  return *credentials_;
}

base::Result<void> AuthorizationSession::set_credentials(StoredCredentials credentials) {
  if (!credentials.token_response)
    return std::unexpected(auth_error(Kind::Internal, "credentials without a token answer"));
  std::lock_guard lk(mu_);
  // Another client's secret must not travel with these credentials.
  if (!client_ || client_->client_id != credentials.client_id) client_ = ClientCredentials{credentials.client_id};
  credentials_ = std::move(credentials);
  return {};
}

std::shared_ptr<AuthorizationManager> AuthorizationSession::into_manager() const {
  std::lock_guard lk(mu_);
  if (!credentials_ || !client_) return nullptr;
  return AuthorizationManager::from_sign_in(server_url_, http_options_, discovered_, *client_, *credentials_);
}

}  // namespace nuvex::mcp::auth
