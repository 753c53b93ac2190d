#include "mcp_sdk/auth/metadata.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/ascii.hpp"
#include "mcp_sdk/auth/error.hpp"
#include "net/sign_in_address.hpp"
#include "net/url.hpp"

namespace nuvex::mcp::auth {

namespace {

using Kind = AuthError::Kind;

std::string trim_trailing_slash(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path == "/" ? std::string() : path;
}

struct Origin {
  std::string origin;  // scheme://host[:port]
  std::string path;    // without trailing "/"; empty for the root
};

base::Result<Origin> split(const std::string& url_text) {
  auto url = net::Url::parse(url_text);
  if (!url) return std::unexpected(std::move(url).error());
  std::string origin = url->scheme() + "://" + url->host().value_or("");
  if (auto port = url->port_unless_default()) origin += ":" + *port;
  return Origin{std::move(origin), trim_trailing_slash(url->path())};
}

std::vector<std::string> strings(const base::Json& doc, const char* key) {
  std::vector<std::string> out;
  if (auto it = doc.find(key); it != doc.end() && it->is_array())
    for (const auto& v : *it)
      if (v.is_string()) out.push_back(v.get<std::string>());
  return out;
}

std::optional<std::string> string_member(const base::Json& doc, const char* key) {
  if (auto it = doc.find(key); it != doc.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// A member that is not a boolean counts as false rather than failing the
// whole document.
bool flag(const base::Json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_boolean() && it->get<bool>();
}

// The JSON document at `url`; nullopt for a non-2xx answer or a body that is
// not a JSON object, so the next URL may be tried. A transport failure ends
// discovery.
base::Result<std::optional<base::Json>> fetch_document(const net::HttpClient& client, const std::string& url,
                                                       const base::CancellationToken& token) {
  auto response = client.send(
      {.method = "GET", .url = url, .headers = {{"Accept", "application/json"}}, .connect_timeout = kConnectTimeout},
      token);
  if (!response) return std::unexpected(std::move(response).error());
  if (response->status < 200 || response->status > 299) return std::optional<base::Json>{};
  auto doc = base::Json::parse(response->body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::optional<base::Json>{};
  return std::optional<base::Json>{std::move(doc)};
}

// A discovery document is the server's word: an address it names is used
// only when it passes the sign-in rule.
base::Result<void> check_named(const std::string& address, std::string_view what, const std::string& source) {
  auto checked = net::check_sign_in_address(address, what);
  if (!checked) {
    std::string text = checked.error().message() + " (from " + source + ")";
    return std::unexpected(base::Error::of(AuthError{Kind::Discovery, text, {}, true}, text));
  }
  return {};
}

}  // namespace

net::HttpClientOptions with_unattended_bounds(net::HttpClientOptions options) {
  options.read_timeout = std::max(options.read_timeout.value_or(kReadTimeout), std::chrono::seconds(1));
  if (!options.request_timeout) options.request_timeout = *options.read_timeout;
  return options;
}

bool resource_covers(const std::string& resource, const std::string& server_url) {
  auto r = split(resource);
  auto s = split(server_url);
  // Scheme and host name no case (the port is digits), so "HTTPS://H.test"
  // is the same origin as "https://h.test".
  if (!r || !s || !base::equal_ignoring_ascii_case(r->origin, s->origin)) return false;
  if (r->path.empty() || r->path == s->path) return true;
  return s->path.starts_with(r->path) && s->path[r->path.size()] == '/';
}

base::Result<std::vector<std::string>> protected_resource_metadata_urls(
    const std::string& server_url, const std::optional<std::string>& challenge_resource_metadata) {
  if (challenge_resource_metadata) {
    if (auto checked = check_named(*challenge_resource_metadata, "resource metadata", "the server's challenge");
        !checked)
      return std::unexpected(std::move(checked).error());
    return std::vector<std::string>{*challenge_resource_metadata};
  }
  auto parts = split(server_url);
  if (!parts) return std::unexpected(std::move(parts).error());
  std::vector<std::string> urls;
  if (!parts->path.empty()) urls.push_back(parts->origin + "/.well-known/oauth-protected-resource" + parts->path);
  urls.push_back(parts->origin + "/.well-known/oauth-protected-resource");
  return urls;
}

base::Result<ProtectedResourceMetadata> discover_protected_resource(
    const net::HttpClient& client, const std::string& server_url,
    const std::optional<std::string>& challenge_resource_metadata, const base::CancellationToken& token) {
  auto urls = protected_resource_metadata_urls(server_url, challenge_resource_metadata);
  if (!urls) return std::unexpected(std::move(urls).error());
  for (const std::string& url : *urls) {
    auto doc = fetch_document(client, url, token);
    if (!doc) return std::unexpected(std::move(doc).error().context("protected resource metadata from " + url));
    if (!*doc) continue;
    ProtectedResourceMetadata out{string_member(**doc, "resource").value_or(""),
                                  strings(**doc, "authorization_servers"), strings(**doc, "scopes_supported"), url};
    if (!resource_covers(out.resource, server_url))
      return std::unexpected(auth_error(
          Kind::ResourceMismatch,
          fmt::format("protected resource metadata at {} is for \"{}\", not {}", url, out.resource, server_url)));
    if (out.authorization_servers.empty())
      return std::unexpected(auth_error(
          Kind::Discovery, fmt::format("protected resource metadata at {} names no authorization server", url)));
    if (auto checked = check_named(out.authorization_servers.front(), "authorization server", url); !checked)
      return std::unexpected(std::move(checked).error());
    return out;
  }
  return std::unexpected(auth_error(Kind::Discovery, "no protected resource metadata found for " + server_url));
}

base::Result<std::vector<std::string>> authorization_server_metadata_urls(const std::string& issuer) {
  auto parts = split(issuer);
  if (!parts) return std::unexpected(std::move(parts).error());
  return std::vector<std::string>{parts->origin + "/.well-known/oauth-authorization-server" + parts->path,
                                  parts->origin + "/.well-known/openid-configuration" + parts->path,
                                  parts->origin + parts->path + "/.well-known/openid-configuration"};
}

base::Result<AuthorizationServerMetadata> discover_authorization_server(const net::HttpClient& client,
                                                                        const std::string& issuer,
                                                                        const base::CancellationToken& token) {
  auto urls = authorization_server_metadata_urls(issuer);
  if (!urls) return std::unexpected(std::move(urls).error());
  // The path-appended OpenID URL equals the inserted one for an issuer
  // without a path; asking twice would only repeat a refusal.
  if ((*urls)[1] == (*urls)[2]) urls->pop_back();
  for (const std::string& url : *urls) {
    auto doc = fetch_document(client, url, token);
    if (!doc) return std::unexpected(std::move(doc).error().context("authorization server metadata from " + url));
    if (!*doc) continue;
    const base::Json& d = **doc;
    AuthorizationServerMetadata out;
    out.issuer = string_member(d, "issuer").value_or("");
    out.url = url;
    if (out.issuer != issuer)
      return std::unexpected(auth_error(
          Kind::IssuerMismatch,
          fmt::format("authorization server metadata at {} is for issuer \"{}\", not {}", url, out.issuer, issuer)));
    out.authorization_endpoint = string_member(d, "authorization_endpoint").value_or("");
    out.token_endpoint = string_member(d, "token_endpoint").value_or("");
    out.registration_endpoint = string_member(d, "registration_endpoint");
    out.scopes_supported = strings(d, "scopes_supported");
    out.code_challenge_methods_supported = strings(d, "code_challenge_methods_supported");
    out.token_endpoint_auth_methods_supported = strings(d, "token_endpoint_auth_methods_supported");
    out.authorization_response_iss_parameter_supported = flag(d, "authorization_response_iss_parameter_supported");
    out.client_id_metadata_document_supported = flag(d, "client_id_metadata_document_supported");
    if (out.authorization_endpoint.empty() || out.token_endpoint.empty())
      return std::unexpected(
          auth_error(Kind::Discovery, fmt::format("authorization server metadata at {} lacks its endpoints", url)));
    for (const auto& [address, what] :
         {std::pair{&out.authorization_endpoint, "authorization endpoint"},
          std::pair{&out.token_endpoint, "token endpoint"},
          std::pair{out.registration_endpoint ? &*out.registration_endpoint : nullptr, "registration endpoint"}})
      if (address)
        if (auto checked = check_named(*address, what, url); !checked)
          return std::unexpected(std::move(checked).error());
    const auto& methods = out.code_challenge_methods_supported;
    if (!methods.empty() && std::find(methods.begin(), methods.end(), "S256") == methods.end())
      return std::unexpected(
          auth_error(Kind::Discovery, fmt::format("authorization server {} does not support PKCE S256", issuer)));
    return out;
  }
  return std::unexpected(auth_error(Kind::Discovery, "no authorization server metadata found for " + issuer));
}

}  // namespace nuvex::mcp::auth
