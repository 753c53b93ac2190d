#include "mcp_sdk/auth/oauth_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "base/base64.hpp"
#include "mcp_sdk/auth/error.hpp"
#include "net/form_query.hpp"
#include "net/pkce.hpp"
#include "net/url.hpp"

namespace nuvex::mcp::auth {

namespace {

using Kind = AuthError::Kind;
using Pairs = std::vector<std::pair<std::string, std::string>>;

std::string join_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) {
    if (!out.empty()) out += ' ';
    out += s;
  }
  return out;
}

std::string error_text(const base::Json& doc) {
  std::string text = doc.is_object() && doc.contains("error") && doc["error"].is_string()
                         ? doc["error"].get<std::string>()
                         : std::string();
  if (doc.is_object() && doc.contains("error_description") && doc["error_description"].is_string())
    text += (text.empty() ? "" : ": ") + doc["error_description"].get<std::string>();
  return text;
}

// A malformed answer must not throw: a non-string "error" counts as none.
std::string error_code(const base::Json& doc) {
  if (!doc.is_object()) return {};
  auto it = doc.find("error");
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string body_start(const std::string& body) { return body.substr(0, 200); }

bool prefers_basic(const AuthorizationServerMetadata& server) {
  const auto& m = server.token_endpoint_auth_methods_supported;
  const bool post = std::find(m.begin(), m.end(), "client_secret_post") != m.end();
  const bool basic = std::find(m.begin(), m.end(), "client_secret_basic") != m.end();
  return basic && !post;
}

base::Result<TokenResponse> token_request(const net::HttpClient& client, const AuthorizationServerMetadata& server,
                                          const ClientCredentials& credentials, Pairs form,
                                          const base::CancellationToken& token) {
  net::Headers headers{{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  if (credentials.client_secret && prefers_basic(server)) {
    const std::string pair =
        net::form_encode(credentials.client_id) + ":" + net::form_encode(*credentials.client_secret);
    headers.emplace_back("Authorization", "Basic " + base::base64_encode(pair));
  } else {
    form.emplace_back("client_id", credentials.client_id);
    if (credentials.client_secret) form.emplace_back("client_secret", *credentials.client_secret);
  }
  // A token endpoint answers where it is; a redirect would carry the code or
  // the refresh token to a place discovery never vouched for.
  auto response = client.send({.method = "POST",
                               .url = server.token_endpoint,
                               .headers = std::move(headers),
                               .body = net::form_query(form),
                               .connect_timeout = kConnectTimeout,
                               .follow_redirects = false},
                              token);
  if (!response) return std::unexpected(std::move(response).error().context("token request failed"));
  auto doc = base::Json::parse(response->body, nullptr, false);
  if (response->status < 200 || response->status > 299) {
    const std::string detail = doc.is_discarded() ? body_start(response->body) : error_text(doc);
    return std::unexpected(auth_error(
        Kind::Token, fmt::format("token endpoint answered HTTP {}: {}", response->status, detail), error_code(doc)));
  }
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("access_token") || !doc["access_token"].is_string())
    return std::unexpected(auth_error(Kind::Token, "token endpoint answered without an access token"));
  TokenResponse out;
  out.access_token = doc["access_token"].get<std::string>();
  if (auto it = doc.find("token_type"); it != doc.end() && it->is_string()) out.token_type = it->get<std::string>();
  if (auto it = doc.find("expires_in"); it != doc.end() && it->is_number() && it->get<double>() >= 0)
    out.expires_in = static_cast<std::uint64_t>(it->get<double>());
  if (auto it = doc.find("refresh_token"); it != doc.end() && it->is_string())
    out.refresh_token = it->get<std::string>();
  if (auto it = doc.find("scope"); it != doc.end() && it->is_string())
    out.scopes = split_scopes(it->get<std::string>());
  out.raw = std::move(doc);
  return out;
}

}  // namespace

base::Result<ClientCredentials> register_client(const net::HttpClient& client,
                                                const AuthorizationServerMetadata& server,
                                                const std::string& redirect_uri, const std::vector<std::string>& scopes,
                                                const std::string& client_name, const base::CancellationToken& token) {
  if (!server.registration_endpoint)
    return std::unexpected(
        auth_error(Kind::Registration, "authorization server " + server.issuer + " offers no client registration"));
  base::Json body = {{"client_name", client_name},
                     {"redirect_uris", {redirect_uri}},
                     {"grant_types", {"authorization_code", "refresh_token"}},
                     {"response_types", {"code"}},
                     {"token_endpoint_auth_method", "none"},
                     {"application_type", "native"}};
  if (!scopes.empty()) body["scope"] = join_scopes(scopes);
  auto response = client.send({.method = "POST",
                               .url = *server.registration_endpoint,
                               .headers = {{"Content-Type", "application/json"}, {"Accept", "application/json"}},
                               .body = base::to_compact(body),
                               .connect_timeout = kConnectTimeout,
                               .follow_redirects = false},
                              token);
  if (!response) return std::unexpected(std::move(response).error().context("client registration failed"));
  auto doc = base::Json::parse(response->body, nullptr, false);
  if (response->status < 200 || response->status > 299) {
    const std::string detail = doc.is_discarded() ? body_start(response->body) : error_text(doc);
    return std::unexpected(auth_error(Kind::Registration,
                                      fmt::format("client registration answered HTTP {}: {}", response->status, detail),
                                      error_code(doc)));
  }
  if (doc.is_discarded() || !doc.is_object() || !doc.contains("client_id") || !doc["client_id"].is_string() ||
      doc["client_id"].get<std::string>().empty())
    return std::unexpected(auth_error(Kind::Registration, "client registration answered without a client_id"));
  ClientCredentials out{doc["client_id"].get<std::string>()};
  if (auto it = doc.find("client_secret"); it != doc.end() && it->is_string())
    out.client_secret = it->get<std::string>();
  return out;
}

base::Result<PendingAuthorization> start_authorization(const AuthorizationServerMetadata& server,
                                                       AuthorizationRequest request) {
  auto url = net::Url::parse(server.authorization_endpoint);
  if (!url) return std::unexpected(std::move(url).error().context("authorization endpoint"));
  PendingAuthorization out;
  out.state = net::random_url_token();
  out.code_verifier = net::pkce_code_verifier();
  Pairs query{{"response_type", "code"},
              {"client_id", request.client.client_id},
              {"redirect_uri", request.redirect_uri},
              {"state", out.state},
              {"code_challenge", net::pkce_code_challenge(out.code_verifier)},
              {"code_challenge_method", "S256"}};
  if (!request.scopes.empty()) query.emplace_back("scope", join_scopes(request.scopes));
  if (!request.resource.empty()) query.emplace_back("resource", request.resource);
  for (const auto& pair : query)
    if (auto appended = url->append_query(net::form_query({pair})); !appended)
      return std::unexpected(std::move(appended).error());
  auto text = url->text();
  if (!text) return std::unexpected(std::move(text).error());
  out.authorization_url = std::move(*text);
  out.request = std::move(request);
  return out;
}

base::Result<CallbackParams> parse_callback(const std::string& callback_url) {
  auto url = net::Url::parse(callback_url);
  if (!url) return std::unexpected(std::move(url).error().context("callback URL"));
  CallbackParams out;
  for (auto& [name, value] : net::parse_form_query(url->query().value_or(""))) {
    auto* slot = name == "code"                ? &out.code
                 : name == "state"             ? &out.state
                 : name == "iss"               ? &out.iss
                 : name == "error"             ? &out.error
                 : name == "error_description" ? &out.error_description
                                               : nullptr;
    if (slot && !*slot) *slot = std::move(value);
  }
  return out;
}

base::Result<std::string> read_callback(const std::string& callback_url, const PendingAuthorization& pending,
                                        const AuthorizationServerMetadata& server) {
  auto callback = parse_callback(callback_url);
  if (!callback) return std::unexpected(std::move(callback).error());
  return read_callback(*callback, pending, server);
}

base::Result<std::string> read_callback(const CallbackParams& callback, const PendingAuthorization& pending,
                                        const AuthorizationServerMetadata& server) {
  const auto& [code, state, iss, error, description] = callback;
  // The state comes first: an answer that does not belong to this sign-in
  // says nothing about it, not even a refusal.
  if (!state || *state != pending.state)
    return std::unexpected(auth_error(Kind::Callback, "the callback's state does not match the sign-in"));
  if (iss ? *iss != server.issuer : server.authorization_response_iss_parameter_supported)
    return std::unexpected(
        auth_error(Kind::Callback, iss ? fmt::format("the callback's issuer \"{}\" is not {}", *iss, server.issuer)
                                       : "the callback names no issuer although " + server.issuer + " announces it"));
  if (error)
    return std::unexpected(auth_error(Kind::Refused, description ? *error + ": " + *description : *error, *error));
  if (!code || code->empty()) return std::unexpected(auth_error(Kind::Callback, "the callback carries no code"));
  return *code;
}

base::Result<TokenResponse> exchange_code(const net::HttpClient& client, const AuthorizationServerMetadata& server,
                                          const PendingAuthorization& pending, const std::string& code,
                                          const base::CancellationToken& token) {
  Pairs form{{"grant_type", "authorization_code"},
             {"code", code},
             {"redirect_uri", pending.request.redirect_uri},
             {"code_verifier", pending.code_verifier}};
  if (!pending.request.resource.empty()) form.emplace_back("resource", pending.request.resource);
  return token_request(client, server, pending.request.client, std::move(form), token);
}

base::Result<TokenResponse> refresh_token(const net::HttpClient& client, const AuthorizationServerMetadata& server,
                                          const ClientCredentials& credentials, const std::string& refresh,
                                          const std::string& resource, const base::CancellationToken& token) {
  Pairs form{{"grant_type", "refresh_token"}, {"refresh_token", refresh}};
  if (!resource.empty()) form.emplace_back("resource", resource);
  auto out = token_request(client, server, credentials, std::move(form), token);
  if (out && !out->refresh_token) out->refresh_token = refresh;
  return out;
}

std::vector<std::string> split_scopes(std::string_view text) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && text[i] == ' ') ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ') ++i;
    if (i > start) out.emplace_back(text.substr(start, i - start));
  }
  return out;
}

}  // namespace nuvex::mcp::auth
