#include "core/agents/extension_manager/streamable_http.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "core/agents/extension_manager/native_identity_client.hpp"
#include "core/agents/extension_manager/oauth_step_up.hpp"
#include "core/oauth/flow.hpp"
#include "mcp_sdk/auth/error.hpp"
#include "mcp_sdk/auth/authorizing_client.hpp"
#include "mcp_sdk/client.hpp"
#include "mcp_sdk/streamable_http/error.hpp"
#include "mcp_sdk/streamable_http/transport.hpp"
#include "net/http_error.hpp"
#include "net/loopback_host.hpp"
#include "net/url.hpp"

#ifndef NUVEX_VERSION
#error "NUVEX_VERSION is set by the build"
#endif

namespace nuvex::agents::extension_manager::streamable_http {

namespace {

using extension::ExtensionError;
using extension::ExtensionResult;
using mcp::StreamableHttpError;

constexpr std::string_view kTarget = "nuvex::agents::extension_manager::streamable_http";

bool is_identity_header(std::string_view name) {
  return base::equal_ignoring_ascii_case(name, "agent-session-id") ||
         base::equal_ignoring_ascii_case(name, "agent-working-dir") ||
         base::equal_ignoring_ascii_case(name, "acp-session-id");
}

bool is_field_name(std::string_view name) {
  static constexpr std::string_view kSpecials = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kSpecials.find(c) != std::string_view::npos;
  });
}

bool is_field_value(std::string_view value) {
  return std::ranges::all_of(value, [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b == 0x09 || (b >= 0x20 && b != 0x7f);
  });
}

mcp_client::ConnectContext classic_copy(const mcp_client::ConnectContext& context) {
  auto copy = context;
  copy.capabilities.protocol_version = std::string(mcp::kClassicProtocolVersion);
  return copy;
}

void warn(const std::string& text) { base::log::warn(text, {{"target", kTarget}}); }

using Authorization = OAuthStepUpClient::Authorization;
using Client = std::shared_ptr<mcp_client::McpClientTrait>;

base::Result<Authorization> sign_in(const ConnectParams& params, const std::optional<std::string>& challenge,
                                    const base::CancellationToken& token) {
  // No person waits on the sign-in's requests: a sign-in host gets no more
  // patience than the server itself.
  return oauth::oauth_flow_with_challenge(params.uri, params.name, challenge, params.static_oauth_client,
                                          params.context.timeout, token);
}

ExtensionResult<std::shared_ptr<mcp_client::McpClient>> connect_authorized(const ConnectParams& params,
                                                                           Authorization authorization,
                                                                           const base::CancellationToken& token) {
  return connect_with_auth(std::move(authorization), params.uri, params.headers, params.context, token);
}

Client step_up_client(std::shared_ptr<mcp_client::McpClient> client, ConnectParams params) {
  OAuthStepUpClient::Steps steps{
      .sign_in = [](const ConnectParams& p, const std::string& challenge,
                    const base::CancellationToken& token) { return sign_in(p, challenge, token); },
      .connect = [](const ConnectParams& p, Authorization authorization,
                    const base::CancellationToken& token) -> ExtensionResult<Client> {
        auto connected = connect_authorized(p, std::move(authorization), token);
        if (!connected) return std::unexpected(std::move(connected.error()));
        return Client(std::move(*connected));
      }};
  return OAuthStepUpClient::create(std::move(client), std::move(params), std::move(steps));
}

ExtensionResult<Client> connect_over_http(ConnectParams params, std::shared_ptr<mcp::auth::CredentialStore> store,
                                          const base::CancellationToken& token) {
  auto http = http_client(params.uri, params.headers);
  if (!http) return std::unexpected(std::move(http.error()));

  // Stored credentials first: the flow refreshes them or signs in anew.
  if (store && store->load()) {
    auto authorization = sign_in(params, std::nullopt, token);
    if (!authorization) {
      warn(fmt::format("[OAuth:{}] Proactive refresh failed: {}, falling back to unauthenticated attempt", params.name,
                       authorization.error().message()));
    } else {
      auto client = connect_authorized(params, std::move(*authorization), token);
      if (client) return step_up_client(std::move(*client), std::move(params));
      if (!clear_credentials_on_post_refresh_auth_failure(*store, params.name, client.error()))
        return std::unexpected(std::move(client.error()));
      warn(fmt::format("[OAuth:{}] Refreshed token was rejected, falling back to browser auth", params.name));
    }
  }
  store.reset();

  auto identity = native_identity_client(std::move(*http));
  const TransportFactory make = [&] { return mcp::streamable_http::transport({.uri = params.uri, .http = identity}); };
  auto client = connect_with_legacy_retry(make, params.context, token);
  if (client) return step_up_client(std::move(*client), std::move(params));
  if (!is_oauth_auth_failure(client.error()))
    return std::unexpected(ExtensionError::initialize(std::move(client.error())));

  auto authorization = sign_in(params, auth_challenge_from_error(client.error()), token);
  if (!authorization) {
    warn(fmt::format("[OAuth:{}] Browser authorization flow failed: {}", params.name,
                     authorization.error().full_message()));
    // A server that names a sign-in page we will not open is told as such:
    // "Auth required" alone would send the user looking for a browser.
    if (const auto* refused = authorization.error().find<mcp::auth::AuthError>(); refused && refused->refused_address)
      return std::unexpected(ExtensionError::setup("OAuth sign-in refused: " + authorization.error().full_message()));
    // Nor would it say which sign-in host went silent.
    if (const auto* http = authorization.error().find<net::HttpError>(); http && http->timeout)
      return std::unexpected(ExtensionError::setup("OAuth sign-in failed: " + authorization.error().full_message()));
    return std::unexpected(ExtensionError::initialize(std::move(client.error())));
  }
  auto authorized = connect_authorized(params, std::move(*authorization), token);
  if (!authorized) return std::unexpected(std::move(authorized.error()));
  return step_up_client(std::move(*authorized), std::move(params));
}

ExtensionResult<std::shared_ptr<mcp_client::McpClientTrait>> connect_over_socket(ConnectParams params,
                                                                                 const std::string& socket,
                                                                                 const base::CancellationToken& token) {
  auto headers = header_map(params.headers);
  if (!headers) return std::unexpected(std::move(headers.error()));
  // One value per name, the first.
  net::Headers custom;
  for (auto& [name, value] : *headers) {
    const bool seen = std::ranges::any_of(
        custom, [&](const auto& kept) { return base::equal_ignoring_ascii_case(kept.first, name); });
    if (!seen) custom.emplace_back(std::move(name), std::move(value));
  }
  auto http = mcp::streamable_http::plain_client({.unix_socket = socket, .proxy = std::string()});
  const TransportFactory make = [&] {
    return mcp::streamable_http::transport({.uri = params.uri, .http = http, .custom_headers = custom});
  };
  auto client = connect_with_legacy_retry(make, params.context, token);
  if (client) return std::shared_ptr<mcp_client::McpClientTrait>(std::move(*client));
  if (is_oauth_auth_failure(client.error()))
    base::log::warn(fmt::format("Extension '{}' returned 401 over Unix domain socket transport; OAuth is not "
                                "supported for UDS connections",
                                params.name),
                    {{"target", kTarget}});
  return std::unexpected(ExtensionError::initialize(std::move(client.error())));
}

}  // namespace

ExtensionResult<std::shared_ptr<mcp_client::McpClientTrait>> connect(
    const config::ExtensionConfig::StreamableHttp& resolved, ConnectParams params,
    std::shared_ptr<mcp::auth::CredentialStore> store, const base::CancellationToken& token) {
  if (resolved.socket) return connect_over_socket(std::move(params), *resolved.socket, token);
  return connect_over_http(std::move(params), std::move(store), token);
}

ExtensionResult<std::shared_ptr<mcp_client::McpClient>> connect_with_auth(
    std::shared_ptr<mcp::auth::AuthorizationManager> authorization, const std::string& uri,
    const std::map<std::string, std::string>& headers, const mcp_client::ConnectContext& context,
    const base::CancellationToken& token) {
  auto http = http_client(uri, headers);
  if (!http) return std::unexpected(std::move(http.error()));
  auto identity = native_identity_client(mcp::auth::authorizing_client(std::move(*http), std::move(authorization)));
  const TransportFactory make = [&] { return mcp::streamable_http::transport({.uri = uri, .http = identity}); };
  auto client = connect_with_legacy_retry(make, context, token);
  if (!client) return std::unexpected(ExtensionError::initialize(std::move(client.error())));
  return std::move(*client);
}

bool clear_credentials_on_post_refresh_auth_failure(mcp::auth::CredentialStore& store, const std::string& name,
                                                    const ExtensionError& error) {
  const auto* handshake = error.kind() == ExtensionError::Kind::InitializeError ? error.initialize_error() : nullptr;
  if (!handshake || !is_oauth_auth_failure(*handshake)) return false;
  if (auto challenge = auth_challenge_from_error(*handshake);
      challenge && base::ascii_lower(*challenge).find("insufficient_scope") != std::string::npos)
    return false;
  if (auto cleared = store.clear(); !cleared)
    warn(fmt::format("[OAuth:{}] error clearing rejected credentials: {}", name, cleared.error().full_message()));
  return true;
}

std::string default_user_agent() { return fmt::format("nuvex/{}", NUVEX_VERSION); }

ExtensionResult<net::Headers> header_map(const std::map<std::string, std::string>& configured) {
  net::Headers out{{"user-agent", default_user_agent()}};
  for (const auto& [name, value] : configured) {
    if (is_identity_header(name)) continue;
    if (!is_field_name(name)) return std::unexpected(ExtensionError::config(fmt::format("invalid header: {}", name)));
    if (!is_field_value(value))
      return std::unexpected(ExtensionError::config(fmt::format("invalid header value: {}", name)));
    // A later name equal but for case replaces the earlier one.
    std::erase_if(out, [&](const auto& kept) { return base::equal_ignoring_ascii_case(kept.first, name); });
    out.emplace_back(name, value);
  }
  return out;
}

ExtensionResult<std::shared_ptr<mcp::streamable_http::HttpSide>> http_client(
    const std::string& uri, const std::map<std::string, std::string>& configured) {
  auto headers = header_map(configured);
  if (!headers) return std::unexpected(std::move(headers.error()));
  mcp::streamable_http::PlainClientOptions options{.default_headers = std::move(*headers)};
  if (auto url = net::Url::parse(uri)) {
    if (auto host = url->host(); host && net::is_loopback_host(*host)) options.proxy = std::string();
  }
  return mcp::streamable_http::plain_client(std::move(options));
}

ExtensionResult<std::optional<StaticOAuthClientConfig>> resolve_static_oauth_client(
    const std::optional<std::string>& client_id, const std::optional<std::string>& client_secret_key,
    const std::vector<std::string>& scopes, const std::map<std::string, std::string>& environment) {
  if (!client_id) {
    if (client_secret_key) return std::unexpected(ExtensionError::config("client_secret_key requires client_id"));
    if (!scopes.empty()) return std::unexpected(ExtensionError::config("scopes requires client_id"));
    return std::nullopt;
  }
  StaticOAuthClientConfig out{*client_id, std::nullopt, scopes};
  if (client_secret_key) {
    auto it = environment.find(*client_secret_key);
    if (it == environment.end())
      return std::unexpected(ExtensionError::config(fmt::format("Secret '{}' not found", *client_secret_key)));
    out.client_secret = it->second;
  }
  return out;
}

base::Expected<std::shared_ptr<mcp_client::McpClient>, mcp::InitError> connect_with_legacy_retry(
    const TransportFactory& make_transport, const mcp_client::ConnectContext& context,
    const base::CancellationToken& token) {
  auto first = mcp_client::McpClient::connect(make_transport(), context, token);
  if (first || !should_retry_legacy_after_empty_discover(first.error(), context)) return first;
  return mcp_client::McpClient::connect(make_transport(), classic_copy(context), token);
}

bool should_retry_legacy_after_empty_discover(const mcp::InitError& error, const mcp_client::ConnectContext& context) {
  if (context.capabilities.protocol_version) return false;
  if (error.kind == mcp::InitError::Kind::ConnectionClosed && error.detail == "discover response") return true;
  return error.display().find("empty sse stream") != std::string::npos;
}

}  // namespace nuvex::agents::extension_manager::streamable_http
