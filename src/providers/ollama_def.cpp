// Construction of OllamaProvider: from the OLLAMA_ settings, and from
// provider files on the Ollama engine; the request settings both share.

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>

#include "base/log.hpp"
#include "net/url.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/command_auth.hpp"
#include "providers/ollama.hpp"

namespace nuvex::providers {

namespace {

using base::Result;
using config::ConfigError;

constexpr std::string_view kDefaultHost = "localhost";
constexpr std::string_view kDefaultPort = "11434";
constexpr std::uint64_t kDefaultTimeoutSeconds = 600;
constexpr std::uint64_t kDefaultStreamTimeoutSeconds = 120;

bool has_http_scheme(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

bool is_local_name(std::string_view host) { return host == "localhost" || host == "127.0.0.1"; }

// Seconds a nanosecond clock cannot hold would overflow the client's time-out.
std::chrono::seconds clamped_seconds(std::uint64_t seconds) {
  constexpr auto limit = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
  return std::chrono::seconds(std::min(seconds, limit));
}

// OLLAMA_HOST as a base URL. Only a bare local name gets the server's own
// port: any other bare host is taken to sit behind a proxy on the scheme's
// port, and a written scheme means the address is complete as it stands.
Result<std::string> builtin_base_url(std::string_view host) {
  const std::string address = has_http_scheme(host) ? std::string(host) : fmt::format("http://{}", host);
  auto url = net::Url::parse(address);
  if (!url) return base::fail(fmt::format("Invalid base URL: {}", url.error().message()));
  if (host.find(':') == std::string_view::npos && !url->port() && is_local_name(host)) {
    if (!url->set_port(kDefaultPort)) return base::fail("Failed to set default port");
  }
  return url->text();
}

// A provider file's `base_url` as a base URL: a local host written without
// a scheme or port gets the server's own port, whatever path follows it.
Result<std::string> declarative_base_url(std::string_view base_url) {
  const bool written_scheme = has_http_scheme(base_url);
  const std::string address = written_scheme ? std::string(base_url) : fmt::format("http://{}", base_url);
  auto url = net::Url::parse(address);
  if (!url) return base::fail(fmt::format("Invalid base URL '{}': {}", base_url, url.error().message()));
  if (!written_scheme && !url->port() && is_local_name(url->host().value_or(""))) {
    if (!url->set_port(kDefaultPort)) return base::fail("Failed to set default port");
  }
  return url->text();
}

}  // namespace

OllamaRequestOptions options_from_config(const config::Config& config) {
  OllamaRequestOptions options;
  if (auto limit = config.get_param<std::size_t>("NUVEX_INPUT_LIMIT")) {
    if (*limit > 0) options.input_limit = *limit;
  } else if (limit.error().kind() != ConfigError::Kind::NotFound) {
    base::log::warn(fmt::format("Invalid NUVEX_INPUT_LIMIT value: {}", limit.error().display()));
  }

  if (auto usage = config.get_param<bool>("OLLAMA_STREAM_USAGE")) {
    options.stream_usage = *usage;
  } else if (usage.error().kind() != ConfigError::Kind::NotFound) {
    base::log::warn(fmt::format("Invalid OLLAMA_STREAM_USAGE value ({}); disabling stream_options. Use true or false.",
                                usage.error().display()));
    options.stream_usage = false;
  }

  options.stream_timeout_secs = kDefaultStreamTimeoutSeconds;
  for (const char* key : {"OLLAMA_STREAM_TIMEOUT", "NUVEX_STREAM_TIMEOUT", "OLLAMA_TIMEOUT"}) {
    if (auto seconds = config.get_param<std::uint64_t>(key); seconds && *seconds > 0) {
      options.stream_timeout_secs = *seconds;
      break;
    }
  }
  return options;
}

Result<std::shared_ptr<provider_types::Provider>> OllamaProviderDef::from_env(
    std::optional<provider_types::TlsConfig> tls, const config::Config& config) {
  auto host = config.get_param<std::string>("OLLAMA_HOST");
  const std::string configured_host = host ? std::move(*host) : std::string(kDefaultHost);
  auto timeout = config.get_param<std::uint64_t>("OLLAMA_TIMEOUT");
  const std::uint64_t timeout_seconds = timeout ? *timeout : kDefaultTimeoutSeconds;

  std::string base_url = NUVEX_TRY(builtin_base_url(configured_host));
  auto client = NUVEX_TRY(
      ApiClient::with_timeout_and_tls(std::move(base_url), {}, clamped_seconds(timeout_seconds), std::move(tls)));
  client = std::move(client).with_request_builder(session_id_hook(session_context::session_id_request_builder()));
  return std::make_shared<OllamaProvider>(
      OllamaProviderBuilder(std::move(client)).name("ollama").options(options_from_config(config)));
}

Result<std::shared_ptr<OllamaProvider>> OllamaProviderDef::from_custom_config(
    declarative::DeclarativeProviderConfig config, std::optional<provider_types::TlsConfig> tls,
    const ProviderSettings& settings, const config::Config& store) {
  auto additions = NUVEX_TRY(custom_file_client_additions(config, "Authorization", "Bearer "));
  auto builder = NUVEX_TRY(from_declarative_config(std::move(config), std::move(tls), settings.secret));
  builder = std::move(builder).map_api_client(additions);
  return std::make_shared<OllamaProvider>(std::move(builder).options(options_from_config(store)));
}

Result<OllamaProviderBuilder> OllamaProviderDef::from_declarative_config(declarative::DeclarativeProviderConfig config,
                                                                         std::optional<provider_types::TlsConfig> tls,
                                                                         const ConfigKeyResolver& resolver) {
  std::optional<std::vector<provider_types::ModelInfo>> custom_models = NUVEX_TRY(declarative::declared_models(config));
  std::string base_url = NUVEX_TRY(declarative_base_url(config.base_url));
  NUVEX_TRY(declarative::validate_auth(config));

  AuthMethod auth;
  if (!config.api_key_env.empty()) {
    auto secret = resolver(config.api_key_env);
    if (secret) {
      if (!secret->empty()) auth.value = AuthMethod::BearerToken{std::move(*secret)};
    } else if (config.requires_auth) {
      return base::fail(fmt::format("missing required key {}: {}", config.api_key_env, secret.error().display()));
    }
  }

  const auto timeout = clamped_seconds(config.timeout_seconds.value_or(kDefaultTimeoutSeconds));
  auto client =
      NUVEX_TRY(ApiClient::with_timeout_and_tls(std::move(base_url), std::move(auth), timeout, std::move(tls)));
  if (config.headers) {
    HeaderMap headers;
    for (const auto& [name, value] : *config.headers) headers.emplace(name, value);
    client = NUVEX_TRY(std::move(client).with_headers(std::move(headers)));
  }

  if (config.supports_streaming == false) {
    return base::fail(
        "Ollama provider does not support non-streaming mode. All Ollama models support streaming. Please remove "
        "'supports_streaming: false' from your provider configuration.");
  }

  return OllamaProviderBuilder(std::move(client))
      .name(std::move(config.name))
      .custom_models(std::move(custom_models))
      .dynamic_models(config.dynamic_models)
      .skip_canonical_filtering(config.skip_canonical_filtering);
}

}  // namespace nuvex::providers
