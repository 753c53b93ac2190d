// Construction of AnthropicProvider: from the ANTHROPIC_ settings, and from
// provider files on the Anthropic engine.

#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdint>

#include "base/ascii.hpp"
#include "base/utf8.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/anthropic.hpp"
#include "providers/command_auth.hpp"

namespace nuvex::providers {

namespace {

using base::Result;
namespace anthropic = formats::anthropic;

constexpr const char* kDefaultHost = "https://api.anthropic.com";
constexpr const char* kVersionHeader = "anthropic-version";
constexpr const char* kVersion = "2023-06-01";
constexpr const char* kKeyHeader = "x-api-key";
constexpr std::uint64_t kDefaultTimeoutSeconds = 600;

std::uint64_t timeout_seconds(const ProviderSettings& settings) {
  auto text = settings.param("ANTHROPIC_TIMEOUT");
  if (!text) return kDefaultTimeoutSeconds;
  const std::string_view t = base::trim_white_space(*text);
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), seconds);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return kDefaultTimeoutSeconds;
  // Seconds a nanosecond clock cannot hold would overflow the client's time-out.
  constexpr auto limit = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
  return std::min(seconds, limit);
}

Result<std::optional<anthropic::PrefixMismatchBehavior>> prefix_mismatch_behavior(const ProviderSettings& settings) {
  auto text = settings.param("ANTHROPIC_PREFIX_MISMATCH_BEHAVIOR");
  if (!text) return anthropic::PrefixMismatchBehavior::DropBlock;
  if (*text == "off") return std::nullopt;
  auto parsed = anthropic::parse_prefix_mismatch_behavior(*text);
  if (!parsed) return base::fail("invalid ANTHROPIC_PREFIX_MISMATCH_BEHAVIOR: " + parsed.error().message());
  return *parsed;
}

}  // namespace

Result<std::shared_ptr<provider_types::Provider>> AnthropicProviderDef::from_env(
    std::optional<provider_types::TlsConfig> tls, const ProviderSettings& settings) {
  auto key = settings.secret("ANTHROPIC_API_KEY");
  if (!key) return std::unexpected(key.error().into_error());
  auto host = settings.param("ANTHROPIC_HOST");
  const std::string base_url = host ? std::move(*host) : std::string(kDefaultHost);
  const auto timeout = std::chrono::seconds(timeout_seconds(settings));
  auto behavior = NUVEX_TRY(prefix_mismatch_behavior(settings));

  AuthMethod auth{AuthMethod::ApiKey{kKeyHeader, std::move(*key)}};
  auto client = NUVEX_TRY(ApiClient::with_timeout_and_tls(base_url, std::move(auth), timeout, std::move(tls)));
  client = std::move(client).with_request_builder(session_id_hook(session_context::session_id_request_builder()));
  client = NUVEX_TRY(std::move(client).with_header(kVersionHeader, kVersion));

  anthropic::AnthropicFormatOptions options;
  options.prefix_mismatch_behavior = behavior;
  return std::make_shared<AnthropicProvider>(AnthropicProviderBuilder(std::move(client)).format_options(options));
}

Result<std::shared_ptr<AnthropicProvider>> AnthropicProviderDef::from_custom_config(
    declarative::DeclarativeProviderConfig config, std::optional<provider_types::TlsConfig> tls,
    const ProviderSettings& settings) {
  // The command prints the whole header value: no scheme goes before it.
  auto additions = NUVEX_TRY(custom_file_client_additions(config, std::string(kKeyHeader), ""));
  auto builder = NUVEX_TRY(from_declarative_config(std::move(config), std::move(tls), settings.secret));
  builder = std::move(builder).map_api_client(additions);
  return std::make_shared<AnthropicProvider>(std::move(builder));
}

Result<AnthropicProviderBuilder> AnthropicProviderDef::from_declarative_config(
    declarative::DeclarativeProviderConfig config, std::optional<provider_types::TlsConfig> tls,
    const ConfigKeyResolver& resolver) {
  std::optional<std::vector<provider_types::ModelInfo>> custom_models = NUVEX_TRY(declarative::declared_models(config));
  NUVEX_TRY(declarative::validate_auth(config));

  AuthMethod auth;
  if (!config.api_key_env.empty()) {
    auto secret = resolver(config.api_key_env);
    if (secret) {
      if (!secret->empty()) auth.value = AuthMethod::ApiKey{kKeyHeader, std::move(*secret)};
    } else if (config.requires_auth) {
      return base::fail(fmt::format("missing required key {}: {}", config.api_key_env, secret.error().display()));
    }
  }

  const auto timeout = std::chrono::seconds(config.timeout_seconds.value_or(kDefaultTimeoutSeconds));
  auto client = NUVEX_TRY(ApiClient::with_timeout_and_tls(config.base_url, std::move(auth), timeout, std::move(tls)));
  if (config.headers) {
    // The file's own entries come after the version, so a file may pin another one.
    HeaderMap headers{{kVersionHeader, kVersion}};
    for (const auto& [name, value] : *config.headers) {
      std::erase_if(headers, [&](const auto& h) { return base::equal_ignoring_ascii_case(h.first, name); });
      headers.emplace(name, value);
    }
    client = NUVEX_TRY(std::move(client).with_headers(std::move(headers)));
  } else {
    client = NUVEX_TRY(std::move(client).with_header(kVersionHeader, kVersion));
  }

  if (config.supports_streaming == false) {
    return base::fail(
        "Anthropic provider does not support non-streaming mode. All Claude models support streaming. Please remove "
        "'supports_streaming: false' from your provider configuration.");
  }

  anthropic::AnthropicFormatOptions options;
  options.preserve_unsigned_thinking = config.preserves_thinking;
  options.preserve_thinking_context = config.preserves_thinking;
  options.emit_clear_thinking = config.emit_clear_thinking;
  return AnthropicProviderBuilder(std::move(client))
      .supports_streaming(true)
      .name(std::move(config.name))
      .custom_models(std::move(custom_models))
      .dynamic_models(config.dynamic_models)
      .skip_canonical_filtering(config.skip_canonical_filtering)
      .format_options(std::move(options));
}

}  // namespace nuvex::providers
