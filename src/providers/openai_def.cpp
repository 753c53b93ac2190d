#include "providers/openai_def.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/sentence.hpp"
#include "net/url.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/command_auth.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

using base::Result;

namespace {

constexpr const char* kName = "openai";
constexpr const char* kPublicEndpoint = "https://api.openai.com";
constexpr std::string_view kPublicHost = "api.openai.com";
constexpr const char* kModelDocLink = "https://platform.openai.com/docs/models";
constexpr const char* kApiKeysPage = "https://platform.openai.com/api-keys";
constexpr const char* kDefaultBasePath = "v1/chat/completions";
constexpr std::uint64_t kDefaultTimeoutSeconds = 600;

std::optional<std::string> env(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

// Seconds beyond what a nanosecond clock can hold would overflow the
// client's time-out, so they are held at that limit.
std::uint64_t timeout_seconds(const ProviderSettings& settings) {
  auto text = settings.param("OPENAI_TIMEOUT");
  if (!text) return kDefaultTimeoutSeconds;
  const std::string_view t = trim(*text);
  std::uint64_t seconds = 0;
  const auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), seconds);
  if (t.empty() || ec != std::errc() || end != t.data() + t.size()) return kDefaultTimeoutSeconds;
  constexpr auto limit = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
  return std::min(seconds, limit);
}

// Later entries replace earlier ones whatever the letter case of their names,
// the way the client's own header setter does.
void put_header(HeaderMap& headers, std::string name, std::string value) {
  std::erase_if(headers, [&](const auto& h) { return base::equal_ignoring_ascii_case(h.first, name); });
  headers.emplace(std::move(name), std::move(value));
}

provider_types::ProviderMetadata descriptor() {
  return provider_types::ProviderMetadata::with_models(
             kName, "OpenAI", "GPT-4 and other OpenAI models, including OpenAI compatible ones", "gpt-4o",
             provider_types::known_models_from_registry(kName), kModelDocLink,
             {
                 provider_types::ConfigKey("OPENAI_API_KEY", false, true, std::nullopt, true),
                 provider_types::ConfigKey("OPENAI_BASE_URL", false, false, std::nullopt),
                 provider_types::ConfigKey("OPENAI_HOST", true, false, kPublicEndpoint),
                 provider_types::ConfigKey("OPENAI_BASE_PATH", true, false, kDefaultBasePath),
                 provider_types::ConfigKey("OPENAI_ORGANIZATION", false, false, std::nullopt),
                 provider_types::ConfigKey("OPENAI_PROJECT", false, false, std::nullopt),
                 provider_types::ConfigKey("OPENAI_CUSTOM_HEADERS", false, true, std::nullopt),
                 provider_types::ConfigKey("OPENAI_TIMEOUT", false, false, "600"),
             })
      .with_setup_steps({
          "Go to https://platform.openai.com and sign up or log in",
          "Navigate to API Keys in the left sidebar",
          "Click 'Create new secret key'",
          "Copy the key and paste it above",
      });
}

}  // namespace

provider_types::ProviderMetadata OpenAiProvider::metadata() { return descriptor(); }

provider_types::ProviderMetadata OpenAiProviderDef::metadata() {
  auto setup = canonical::ProviderSetupMetadata{.setup_method = canonical::ProviderSetupMethod::ConfigFields}
                   .with_docs_url(kApiKeysPage)
                   .with_field("OPENAI_API_KEY", "API Key", "Paste your API key");
  return descriptor().with_setup(std::move(setup));
}

Result<ResolvedBaseUrl> resolve_base_url(const ProviderSettings& settings) {
  // A host exported by the shell is taken exactly as written, even over an
  // explicit base URL.
  if (auto host = env("OPENAI_HOST")) return ResolvedBaseUrl{std::move(*host), {}, true, false};
  if (auto base_url = settings.param("OPENAI_BASE_URL")) {
    if (const std::string_view t = trim(*base_url); !t.empty()) {
      auto parsed = NUVEX_TRY(parse_openai_base_url(t));
      return ResolvedBaseUrl{std::move(parsed.base), std::move(parsed.query), parsed.v1, true};
    }
  }
  return ResolvedBaseUrl{settings.param("OPENAI_HOST").value_or(kPublicEndpoint), {}, true, false};
}

bool is_direct_openai_host(std::string_view url) {
  auto parsed = net::Url::parse(url, {.any_scheme = true});
  if (!parsed) return false;
  const auto host = parsed->host();
  if (!host || host->empty()) return false;
  const std::string lower = base::ascii_lower(*host);
  return lower == kPublicHost || lower.ends_with(fmt::format(".{}", kPublicHost));
}

Result<std::shared_ptr<provider_types::Provider>> OpenAiProviderDef::from_env(
    std::optional<provider_types::TlsConfig> tls, const ProviderSettings& settings) {
  auto endpoint = NUVEX_TRY(resolve_base_url(settings));

  std::string base_path;
  if (endpoint.from_base_url) {
    // The settings files' OPENAI_BASE_PATH was written for OPENAI_HOST; the
    // path implied by an explicit base URL beats it.
    base_path = env("OPENAI_BASE_PATH").value_or(endpoint.v1 ? "v1/chat/completions" : "chat/completions");
  } else {
    base_path = settings.param("OPENAI_BASE_PATH").value_or(kDefaultBasePath);
  }
  const bool direct = is_direct_openai_host(endpoint.base_url);

  // Custom headers belong to the credential they came with: none without a
  // key, and only the environment's when the key comes from there.
  std::optional<std::string> api_key;
  std::optional<HeaderMap> custom_headers;
  if (auto key = settings.secret("OPENAI_API_KEY")) {
    api_key = std::move(*key);
    std::optional<std::string> raw;
    if (env("OPENAI_API_KEY")) {
      raw = env("OPENAI_CUSTOM_HEADERS");
    } else if (auto stored = settings.secret("OPENAI_CUSTOM_HEADERS")) {
      raw = std::move(*stored);
    }
    if (raw) custom_headers = parse_custom_headers(std::move(*raw));
  }
  const auto optional_param = [&](std::string_view key) -> std::optional<std::string> {
    auto value = settings.param(key);
    if (!value) return std::nullopt;
    return std::move(*value);
  };
  const std::optional<std::string> org = optional_param("OPENAI_ORGANIZATION");
  const std::optional<std::string> proj = optional_param("OPENAI_PROJECT");

  AuthMethod auth;
  if (api_key && !api_key->empty()) auth.value = AuthMethod::BearerToken{std::move(*api_key)};
  auto client = NUVEX_TRY(ApiClient::with_timeout_and_tls(
      endpoint.base_url, std::move(auth), std::chrono::seconds(timeout_seconds(settings)), std::move(tls)));
  client = std::move(client).with_request_builder(session_id_hook(session_context::session_id_request_builder()));
  if (!endpoint.query.empty()) client = std::move(client).with_query(std::move(endpoint.query));

  HeaderMap headers;
  if (org) put_header(headers, "OpenAI-Organization", *org);
  if (proj) put_header(headers, "OpenAI-Project", *proj);
  if (custom_headers) {
    for (const auto& [name, value] : *custom_headers) put_header(headers, name, value);
  }
  if (!headers.empty()) client = NUVEX_TRY(std::move(client).with_headers(std::move(headers)));

  return std::make_shared<OpenAiProvider>(OpenAiProviderBuilder(std::move(client))
                                              .base_path(std::move(base_path))
                                              .organization(org)
                                              .project(proj)
                                              .custom_headers(std::move(custom_headers))
                                              .preserves_thinking(!direct));
}

Result<std::shared_ptr<OpenAiProvider>> from_custom_config(declarative::DeclarativeProviderConfig config,
                                                           std::optional<provider_types::TlsConfig> tls,
                                                           const ProviderSettings& settings) {
  const bool desktop_bridge = config.name == "custom_velmora";
  // The desktop host's bridge listens on loopback; its provider must never be
  // steered through a proxy or redirected off the machine in clear text.
  const bool loopback_only = desktop_bridge && env("VELMORA_VODEVER_ONLY") == "1";
  auto additions = NUVEX_TRY(custom_file_client_additions(config, "Authorization", "Bearer "));

  auto builder = NUVEX_TRY(OpenAiProvider::from_declarative_config(std::move(config), std::move(tls), settings.secret));
  builder = NUVEX_TRY(std::move(builder).try_map_api_client([&](ApiClient client) -> Result<ApiClient> {
    if (loopback_only) client = NUVEX_TRY(std::move(client).with_loopback_http_only());
    return additions(std::move(client));
  }));
  return std::make_shared<OpenAiProvider>(std::move(builder).desktop_bridge(desktop_bridge));
}

Result<std::optional<std::string>> resolve_api_key(const declarative::DeclarativeProviderConfig& config,
                                                   const ConfigKeyResolver& resolver) {
  if (config.api_key_env.empty()) return std::nullopt;
  auto secret = resolver(config.api_key_env);
  if (secret) return std::optional(std::move(*secret));
  const std::string& name = config.api_key_env;
  if (secret.error().kind() == config::ConfigError::Kind::NotFound) {
    if (!config.requires_auth) return std::nullopt;
    return base::fail(fmt::format(
        "Required API key {} is not set. Configure it via `nuvex configure` or set the {} environment variable.", name,
        name));
  }
  if (config.requires_auth) return base::fail(fmt::format("Failed to read {}: {}", name, secret.error().display()));
  base::log::warn(fmt::format("Failed to read optional API key {}: {} Proceeding without authentication.", name,
                              base::as_sentence(secret.error().display())));
  return std::nullopt;
}

}  // namespace nuvex::providers

namespace nuvex::providers {

namespace {

constexpr const char* kOpenAiDefaultHost = "https://api.openai.com";
constexpr const char* kOpenAiDefaultBasePath = "v1/chat/completions";

}  // namespace

inventory_identity::InventoryRegistration openai_inventory() {
  using namespace inventory_identity;
  using namespace inventory_identity::registrations;
  using config::Config;
  auto identity = make_identity_resolver([]() -> base::Result<InventoryIdentityInput> {
    const Config& config = Config::global();
    InventoryIdentityInput input("openai", "openai");
    input.with_public("host", text_setting_or("OPENAI_HOST", kOpenAiDefaultHost));
    input.with_public("base_path", text_setting_or("OPENAI_BASE_PATH", kOpenAiDefaultBasePath));
    if (auto organization = text_setting("OPENAI_ORGANIZATION")) input.with_public("organization", *organization);
    if (auto project = text_setting("OPENAI_PROJECT")) input.with_public("project", *project);
    if (auto key = config_secret_value(config, "OPENAI_API_KEY")) input.with_secret("api_key", *key);
    if (auto headers = config_secret_value(config, "OPENAI_CUSTOM_HEADERS"))
      input.with_secret("custom_headers", *headers);
    return input;
  });
  // A self-hosted OpenAI-compatible server may need no key at all.
  auto configured = make_configured_test([] {
    auto host = text_setting("OPENAI_HOST");
    if (host && *host != kOpenAiDefaultHost) return true;
    return Config::global().get_secret<base::Json>("OPENAI_API_KEY").has_value();
  });
  return InventoryRegistration{std::move(identity), std::move(configured), true};
}

}  // namespace nuvex::providers
