#include "providers/ollama_cloud.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "base/deadline.hpp"
#include "base/log.hpp"
#include "net/form_query.hpp"
#include "net/url.hpp"
#include "provider_types/context_limit.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/hosted.hpp"
#include "providers/host_rule.hpp"
#include "providers/http_status.hpp"
#include "providers/ollama.hpp"
#include "providers/openai_def.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

namespace {

using base::Json;
using provider_types::ModelInfo;
using provider_types::ProviderError;
using provider_types::ProviderResult;

constexpr std::uint64_t kDefaultTimeoutSeconds = 600;
constexpr auto kShowTimeout = std::chrono::seconds(5);
constexpr const char* kHostSetting = "OLLAMA_CLOUD_HOST";

std::chrono::seconds clamped_seconds(std::uint64_t seconds) {
  constexpr auto limit = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
  return std::chrono::seconds(std::min(seconds, limit));
}

// Scheme, user information, host and port: the URL before its path.
std::string before_path(const net::Url& url) {
  std::string out = url.scheme() + "://";
  if (auto user = url.user()) {
    out += *user;
    if (auto password = url.password()) out += ":" + *password;
    out += "@";
  }
  out += url.host().value_or("");
  if (auto port = url.port()) out += ":" + *port;
  return out;
}

bool declares(const declarative::DeclarativeProviderConfig& config, std::string_view variable) {
  if (!config.env_vars) return false;
  return std::ranges::any_of(*config.env_vars, [&](const auto& var) { return var.name == variable; });
}

}  // namespace

namespace ollama_cloud {

std::optional<std::size_t> context_length_of(const Json& show_reply) {
  if (!show_reply.is_object()) return std::nullopt;
  auto info = show_reply.find("model_info");
  if (info == show_reply.end() || !info->is_object()) return std::nullopt;
  for (const auto& [key, value] : info->items()) {
    if (!key.ends_with(".context_length")) continue;
    if (value.is_number_unsigned()) return value.get<std::size_t>();
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return value.get<std::size_t>();
  }
  return std::nullopt;
}

}  // namespace ollama_cloud

provider_types::ProviderMetadata OllamaCloudProvider::metadata() {
  return provider_types::ProviderMetadata(
      "ollama_cloud", "Ollama Cloud", "Access models hosted on ollama.com via OpenAI-compatible API",
      "qwen3-coder:480b-cloud", {}, "https://ollama.com/search?c=cloud",
      {provider_types::ConfigKey("OLLAMA_CLOUD_API_KEY", false, true, std::nullopt, true)});
}

OllamaCloudProvider::OllamaCloudProvider(std::shared_ptr<OpenAiProvider> inner, ApiClient native,
                                         std::optional<std::vector<ModelInfo>> static_models,
                                         std::optional<bool> dynamic_models)
    : inner_(std::move(inner)),
      native_(std::move(native)),
      static_models_(std::move(static_models)),
      dynamic_models_(dynamic_models) {}

base::Result<ApiClient> OllamaCloudProvider::build_ollama_api_client(const declarative::DeclarativeProviderConfig& config,
                                                                     std::optional<provider_types::TlsConfig> tls) {
  auto url = net::Url::parse(ensure_url_scheme(config.base_url), {.any_scheme = true});
  if (!url) return base::fail(fmt::format("Invalid base URL '{}': {}", config.base_url, url.error().message()));
  const std::string base = before_path(*url);
  // The key goes with every request: the host setting may name this machine
  // over plain HTTP, nothing else.
  if (declares(config, kHostSetting)) NUVEX_TRY(require_https_unless_loopback(base, kHostSetting));

  auto key = NUVEX_TRY(resolve_api_key(config, [](std::string_view name) {
    return config::Config::global().get_secret<std::string>(name);
  }));
  AuthMethod auth;
  if (key && !key->empty()) auth.value = AuthMethod::BearerToken{std::move(*key)};
  auto client = NUVEX_TRY(ApiClient::with_timeout_and_tls(
      base, std::move(auth), clamped_seconds(config.timeout_seconds.value_or(kDefaultTimeoutSeconds)), std::move(tls)));
  if (auto query = url->query()) client = std::move(client).with_query(net::parse_form_query(*query));
  if (config.headers) {
    HeaderMap headers;
    for (const auto& [name, value] : *config.headers) headers.insert_or_assign(name, value);
    client = NUVEX_TRY(std::move(client).with_headers(std::move(headers)));
  }
  auto hook = session_context::session_id_request_builder_with_header_override(config.session_id_header_override);
  if (!hook)
    return base::fail(fmt::format("invalid HTTP header name: {}", config.session_id_header_override.value_or("")));
  return std::move(client).with_request_builder(session_id_hook(std::move(hook)));
}

base::Result<std::shared_ptr<OllamaCloudProvider>> OllamaCloudProvider::from_custom_config(
    declarative::DeclarativeProviderConfig config, std::optional<provider_types::TlsConfig> tls) {
  auto inner = NUVEX_TRY(providers::from_custom_config(config, tls));
  auto static_models = NUVEX_TRY(declarative::declared_models(config));
  auto native = NUVEX_TRY(build_ollama_api_client(config, std::move(tls)));
  return std::make_shared<OllamaCloudProvider>(std::move(inner), std::move(native), std::move(static_models),
                                               config.dynamic_models);
}

ProviderResult<provider_types::MessageStream> OllamaCloudProvider::stream(
    const provider_types::ModelConfig& model_config, std::string_view system,
    const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
    const base::CancellationToken& token) const {
  return inner_->stream(model_config, system, messages, tools, token);
}

ProviderResult<std::vector<std::string>> OllamaCloudProvider::get_or_fetch_model_names(
    const base::CancellationToken& token) const {
  std::lock_guard lock(names_mutex_);
  if (names_) return *names_;
  auto fetched = NUVEX_TRY(fetch_ollama_model_names(native_, token));
  names_ = fetched;
  return fetched;
}

ProviderResult<std::vector<std::string>> OllamaCloudProvider::fetch_supported_models(
    const base::CancellationToken& token) const {
  if (!static_models_) return get_or_fetch_model_names(token);
  std::vector<std::string> static_names;
  for (const auto& model : *static_models_) static_names.push_back(model.name);
  if (dynamic_models_ == false) return static_names;
  auto names = get_or_fetch_model_names(token);
  if (!names && names.error().kind() == ProviderError::Kind::EndpointNotFound) {
    base::log::debug(fmt::format("Ollama api/tags not available for provider '{}', using static model list", get_name()));
    return static_names;
  }
  return names;
}

std::optional<std::size_t> OllamaCloudProvider::fetch_context_limit_from_show(
    std::string_view model_name, const base::CancellationToken& token) const {
  auto sent = native_.request("api/show").response_post(Json{{"model", std::string(model_name)}}, token);
  if (!sent || sent->status < 200 || sent->status > 299) return std::nullopt;
  auto body = read_response_body_with_limit(std::move(*sent), kDefaultBodyLimit, token);
  if (!body) return std::nullopt;
  auto document = base::parse_json(*body);
  if (!document) return std::nullopt;
  return ollama_cloud::context_length_of(*document);
}

std::size_t OllamaCloudProvider::get_context_limit(std::string_view model_name,
                                                   std::optional<std::size_t> explicit_limit,
                                                   const base::CancellationToken& token) const {
  return provider_types::ContextLimitResolver(get_name())
      .with_configured_limits(configured_context_limits(static_models_))
      .resolve(model_name, explicit_limit, [&]() -> ProviderResult<std::optional<std::size_t>> {
        {
          std::lock_guard lock(limits_mutex_);
          if (auto found = limits_.find(model_name); found != limits_.end()) return found->second;
        }
        auto limit = fetch_context_limit_from_show(model_name,
                                                   token.child_with_deadline(base::deadline_after(kShowTimeout)));
        // A caller that gave up learnt nothing about the model.
        if (token.is_cancelled()) return limit;
        std::lock_guard lock(limits_mutex_);
        limits_.insert_or_assign(std::string(model_name), limit);
        return limit;
      });
}

}  // namespace nuvex::providers
