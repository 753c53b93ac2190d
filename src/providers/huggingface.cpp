#include "providers/huggingface.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "base/time.hpp"
#include "net/form_query.hpp"
#include "net/url.hpp"
#include "provider_types/context_limit.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/hosted.hpp"
#include "providers/host_rule.hpp"
#include "providers/http_status.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "providers/signin/token_file.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "huggingface";
constexpr const char* kDisplayName = "Hugging Face";
constexpr const char* kDocLink = "https://huggingface.co/docs/inference-providers";
constexpr const char* kRouterBase = "https://router.huggingface.co/v1";
constexpr const char* kNotConfigured =
    "Hugging Face token is not configured. Sign in from Settings > Auth or configure HF_TOKEN.";
constexpr std::uint64_t kDefaultTimeoutSeconds = 600;

using provider_types::ModelInfo;
using provider_types::ProviderError;
using provider_types::ProviderResult;

// The stored sign-in (renewed when due), else HF_TOKEN, looked up for each
// request.
class HuggingFaceAuthProvider final : public AuthProvider {
 public:
  base::Result<std::pair<std::string, std::string>> get_auth_header(const base::CancellationToken& token) override {
    auto resolved = NUVEX_TRY(huggingface_auth::resolve_token_async_with_provider_token(std::nullopt, token));
    return std::pair<std::string, std::string>("Authorization", "Bearer " + resolved);
  }
};

base::Result<void> require_configured_token() {
  if (!NUVEX_TRY(huggingface_auth::has_configured_token())) return base::fail(kNotConfigured);
  return {};
}

std::string_view trim_slashes(std::string_view s) {
  while (s.starts_with('/')) s.remove_prefix(1);
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

std::chrono::seconds clamped_seconds(std::uint64_t seconds) {
  constexpr auto limit = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
  return std::chrono::seconds(std::min(seconds, limit));
}

}  // namespace

base::Result<EndpointParts> openai_compatible_endpoint_parts(std::string_view base_url,
                                                             std::optional<std::string_view> base_path) {
  auto url = net::Url::parse(base_url, {.any_scheme = true});
  if (!url) return base::fail(fmt::format("Invalid base URL '{}': {}", base_url, url.error().message()));
  EndpointParts parts;
  parts.base = url->scheme() + "://" + url->host().value_or("");
  if (auto port = url->port()) parts.base += ":" + *port;
  if (auto query = url->query()) parts.query = net::parse_form_query(*query);
  constexpr std::string_view kEndpoint = "chat/completions";
  constexpr std::string_view kSuffix = "/chat/completions";
  // What comes before the endpoint, without slashes at either end.
  auto before_endpoint = [&](std::string_view path) -> std::string {
    if (path.empty() || path == kEndpoint) return {};
    if (path.ends_with(kSuffix)) return std::string(path.substr(0, path.size() - kSuffix.size()));
    return std::string(path);
  };
  if (base_path) {
    const std::string before = before_endpoint(trim_slashes(*base_path));
    if (!before.empty()) parts.prefix = before + "/";
  } else {
    const std::string path = url->path();
    const std::string before = before_endpoint(trim_slashes(path));
    if (!before.empty()) parts.base += "/" + before;
  }
  return parts;
}

provider_types::ProviderMetadata HuggingFaceProvider::metadata() {
  canonical::ProviderSetupMetadata setup{.setup_method = canonical::ProviderSetupMethod::SingleApiKey, .docs_url = kDocLink, .aliases = {"huggingface", "hf"}};
  return provider_types::ProviderMetadata(
             kName, kDisplayName, "Hugging Face Inference Providers via the Hugging Face Router",
             "Qwen/Qwen3-Coder-480B-A35B-Instruct",
             {"MiniMaxAI/MiniMax-M2.1",
              "MiniMaxAI/MiniMax-M2.5",
              "MiniMaxAI/MiniMax-M2.7",
              "Qwen/Qwen3-235B-A22B-Thinking",
              "Qwen/Qwen3-Coder-480B-A35B-Instruct",
              "Qwen/Qwen3-Coder-Next",
              "Qwen/Qwen3-Embedding-4B",
              "Qwen/Qwen3-Embedding-8B",
              "Qwen/Qwen3-Next-80B-A3B-Instruct",
              "Qwen/Qwen3-Next-80B-A3B-Thinking",
              "Qwen/Qwen3.5-397B-A17B",
              "XiaomiMiMo/MiMo-V2-Flash",
              "deepseek-ai/DeepSeek-R1",
              "deepseek-ai/DeepSeek-V3.2",
              "deepseek-ai/DeepSeek-V4-Pro",
              "moonshotai/Kimi-K2-Instruct",
              "moonshotai/Kimi-K2-Thinking",
              "moonshotai/Kimi-K2.5",
              "moonshotai/Kimi-K2.6",
              "zai-org/GLM-4.7",
              "zai-org/GLM-4.7-Flash",
              "zai-org/GLM-5",
              "zai-org/GLM-5.1"},
             kDocLink,
             {
                 provider_types::ConfigKey("HF_TOKEN", true, true, std::nullopt, true),
                 provider_types::ConfigKey("HF_HOST", false, false, "https://router.huggingface.co/v1"),
             })
      .with_setup(std::move(setup));
}

base::Result<void> HuggingFaceProvider::cleanup() { return huggingface_auth::clear_oauth_token(); }

base::Result<std::shared_ptr<provider_types::Provider>> HuggingFaceProvider::from_env(
    std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig> tls) {
  NUVEX_TRY(require_configured_token());
  const std::string base = ProviderSettings::global().param("HF_HOST").value_or(kRouterBase);
  // The token goes with every request: never in clear off this machine.
  NUVEX_TRY(require_https_unless_loopback(base, "HF_HOST"));
  auto client = NUVEX_TRY(ApiClient::new_with_tls(
      base, {AuthMethod::Custom{std::make_shared<HuggingFaceAuthProvider>()}}, std::move(tls)));
  client = std::move(client).with_request_builder(session_id_hook(session_context::session_id_request_builder()));
  return std::make_shared<HuggingFaceProvider>(
      std::make_unique<OpenAiCompatibleProvider>(kName, std::move(client), "", true));
}

base::Result<std::shared_ptr<HuggingFaceProvider>> HuggingFaceProvider::from_custom_config(
    declarative::DeclarativeProviderConfig config, std::optional<provider_types::TlsConfig> tls) {
  auto models = NUVEX_TRY(declarative::declared_models(config));
  NUVEX_TRY(declarative::validate_auth(config));

  AuthMethod auth;
  if (!config.auth && config.requires_auth) {
    std::optional<std::string> key;
    if (!config.api_key_env.empty()) {
      auto secret = config::Config::global().get_secret<std::string>(config.api_key_env);
      if (secret) key = std::move(*secret);
      else if (secret.error().kind() != config::ConfigError::Kind::NotFound)
        return std::unexpected(secret.error().into_error());
    }
    if (key) {
      auth.value = AuthMethod::BearerToken{std::move(*key)};
    } else {
      NUVEX_TRY(require_configured_token());
      auth.value = AuthMethod::Custom{std::make_shared<HuggingFaceAuthProvider>()};
    }
  }
  // The session header (under the file's own name) and an auth command.
  auto additions = NUVEX_TRY(custom_file_client_additions(config, "Authorization", "Bearer "));
  auto parts = NUVEX_TRY(openai_compatible_endpoint_parts(config.base_url, config.base_path));
  auto client = NUVEX_TRY(ApiClient::with_timeout_and_tls(
      std::move(parts.base), std::move(auth), clamped_seconds(config.timeout_seconds.value_or(kDefaultTimeoutSeconds)),
      std::move(tls)));
  client = additions(std::move(client)).with_query(std::move(parts.query));
  if (config.headers) {
    HeaderMap headers;
    for (const auto& [name, value] : *config.headers) headers.insert_or_assign(name, value);
    client = NUVEX_TRY(std::move(client).with_headers(std::move(headers)));
  }
  auto inner = std::make_unique<OpenAiCompatibleProvider>(config.name, std::move(client), std::move(parts.prefix),
                                                          config.supports_streaming.value_or(true));
  return std::make_shared<HuggingFaceProvider>(std::move(inner), std::move(models), config.dynamic_models);
}

std::size_t HuggingFaceProvider::get_context_limit(std::string_view model_name,
                                                   std::optional<std::size_t> explicit_limit,
                                                   const base::CancellationToken&) const {
  return provider_types::ContextLimitResolver(get_name())
      .with_configured_limits(configured_context_limits(models_))
      .resolve_local(model_name, explicit_limit);
}

ProviderResult<std::vector<std::string>> HuggingFaceProvider::fetch_supported_models(
    const base::CancellationToken& token) const {
  return listing_with_configured_models(get_name(), models_, dynamic_models_, [&]() -> ProviderResult<std::vector<std::string>> {
    // A router without a model listing answers 404; the configured names
    // then stand in for it.
    auto sent = inner_->api_client().request("models").response_get(token);
    if (!sent) return std::unexpected(ProviderError::request_failed(sent.error().full_message()));
    if (sent->status == 404) {
      return std::unexpected(
          ProviderError::endpoint_not_found(read_error_body(std::move(*sent), token).value_or("")));
    }
    auto document = NUVEX_TRY(handle_response(std::move(*sent), token));
    return models_from_listing(document);
  });
}

namespace huggingface_auth {

std::filesystem::path token_file_path() { return config_file("huggingface/oauth/tokens.json"); }

std::optional<HuggingFaceTokenData> load_oauth_token_from_path(const std::filesystem::path& path) {
  return signin::TokenFile<HuggingFaceTokenData>(path).load();
}

std::optional<HuggingFaceTokenData> load_oauth_token() { return load_oauth_token_from_path(token_file_path()); }

base::Result<void> clear_oauth_token() {
  const auto path = token_file_path();
  std::error_code ec;
  if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return {};
  return remove_file_if_present(path);
}

bool has_usable_or_refreshable_oauth_token() {
  auto token = load_oauth_token();
  if (!token) return false;
  return !token->expires_at || std::chrono::system_clock::now() < *token->expires_at ||
         (token->refresh_token && !token->refresh_token->empty());
}

base::Result<bool> has_configured_token() {
  if (has_usable_or_refreshable_oauth_token()) return true;
  auto secret = config::Config::global().get_secret<std::string>("HF_TOKEN");
  if (secret) return true;
  if (secret.error().kind() == config::ConfigError::Kind::NotFound) return false;
  return std::unexpected(secret.error().into_error());
}

}  // namespace huggingface_auth

}  // namespace nuvex::providers

namespace nuvex::providers {

namespace {


// A lookup error counts as "no token".
bool huggingface_configured() {
  auto has = providers::huggingface_auth::has_configured_token();
  return has && *has;
}

}  // namespace

inventory_identity::InventoryRegistration huggingface_inventory() {
  using namespace inventory_identity;
  using namespace inventory_identity::registrations;
  using config::Config;
  const auto metadata = providers::HuggingFaceProvider::metadata();
  auto identity = make_identity_resolver([name = metadata.name, keys = metadata.config_keys] {
    return base::Result<InventoryIdentityInput>(default_inventory_identity(name, name, keys, Config::global()));
  });
  return InventoryRegistration{std::move(identity), make_configured_test(huggingface_configured), false};
}

}  // namespace nuvex::providers
