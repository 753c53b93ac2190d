#include "core/agents/extension_manager/streamable_http.hpp"

#include <algorithm>
#include <string_view>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "core/agents/extension_manager/native_identity_client.hpp"
#include "mcp_sdk/client.hpp"
#include "mcp_sdk/streamable_http/error.hpp"
#include "mcp_sdk/streamable_http/transport.hpp"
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

bool is_loopback_host(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (base::equal_ignoring_ascii_case(host, "localhost") || host == "::1") return true;
  // An IPv4 address whose first octet is 127.
  int parts = 0;
  std::size_t start = 0;
  for (;;) {
    const auto dot = host.find('.', start);
    const std::string_view part = std::string_view(host).substr(start, dot - start);
    if (part.empty() || part.size() > 3 || !std::ranges::all_of(part, [](char c) { return c >= '0' && c <= '9'; }))
      return false;
    if (std::stoi(std::string(part)) > 255) return false;
    if (parts == 0 && part != "127") return false;
    ++parts;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

const StreamableHttpError* transport_cause(const mcp::InitError& error) {
  if (error.kind != mcp::InitError::Kind::Transport || !error.cause) return nullptr;
  return error.cause->find<StreamableHttpError>();
}

std::optional<std::string> challenge_of(const StreamableHttpError* e) {
  if (!e) return std::nullopt;
  if (e->kind != StreamableHttpError::Kind::AuthorizationRequired &&
      e->kind != StreamableHttpError::Kind::InsufficientScope)
    return std::nullopt;
  return e->challenge;
}

mcp_client::ConnectContext classic_copy(const mcp_client::ConnectContext& context) {
  auto copy = context;
  copy.capabilities.protocol_version = std::string(mcp::kClassicProtocolVersion);
  return copy;
}

// The handshake refused for want of authorization: signing in is where the
// connect would go on; without it the refusal is the connect's failure.
ExtensionError authorization_needed(const std::string& name, mcp::InitError error) {
  base::log::warn(fmt::format("[OAuth:{}] Browser authorization flow failed: signing in is not supported yet", name),
                  {{"target", kTarget}});
  return ExtensionError::initialize(std::move(error));
}

ExtensionResult<std::shared_ptr<mcp_client::McpClientTrait>> connect_over_http(ConnectParams params,
                                                                               const base::CancellationToken& token) {
  auto http = http_client(params.uri, params.headers);
  if (!http) return std::unexpected(std::move(http.error()));
  auto identity = native_identity_client(std::move(*http));
  const TransportFactory make = [&] { return mcp::streamable_http::transport({.uri = params.uri, .http = identity}); };
  auto client = connect_with_legacy_retry(make, params.context, token);
  if (client) return std::shared_ptr<mcp_client::McpClientTrait>(std::move(*client));
  if (is_oauth_auth_failure(client.error())) return std::unexpected(authorization_needed(params.name, client.error()));
  return std::unexpected(ExtensionError::initialize(std::move(client.error())));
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
    const base::CancellationToken& token) {
  if (resolved.socket) return connect_over_socket(std::move(params), *resolved.socket, token);
  return connect_over_http(std::move(params), token);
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
    if (auto host = url->host(); host && is_loopback_host(*host)) options.proxy = std::string();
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

std::expected<std::shared_ptr<mcp_client::McpClient>, mcp::InitError> connect_with_legacy_retry(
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

bool is_oauth_auth_failure(const mcp::InitError& error) {
  if (error.kind != mcp::InitError::Kind::Transport) return false;
  if (const auto* e = transport_cause(error)) {
    switch (e->kind) {
      case StreamableHttpError::Kind::AuthorizationRequired:
      case StreamableHttpError::Kind::InsufficientScope: return true;
      case StreamableHttpError::Kind::UnexpectedResponse:
        return e->detail.starts_with("HTTP 401") || e->detail.starts_with("HTTP 403");
      default: return false;
    }
  }
  const std::string text = error.cause ? error.cause->full_message() : error.detail;
  for (std::string_view needle : {"unexpected server response: HTTP 401", "unexpected server response: HTTP 403",
                                  "Auth required", "Authorization required"})
    if (text.find(needle) != std::string::npos) return true;
  return false;
}

std::optional<std::string> auth_challenge_from_error(const mcp::InitError& error) {
  return challenge_of(transport_cause(error));
}

std::optional<std::string> auth_challenge_from_service_error(const mcp::ServiceError& error) {
  if (error.kind != mcp::ServiceError::Kind::TransportSend || !error.cause) return std::nullopt;
  return challenge_of(error.cause->find<StreamableHttpError>());
}

}  // namespace nuvex::agents::extension_manager::streamable_http
