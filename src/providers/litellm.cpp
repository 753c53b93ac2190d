#include "providers/litellm.hpp"

#include <fmt/format.h>

#include <cstdint>

#include "base/ascii.hpp"
#include "base/deadline.hpp"
#include "base/record_codec.hpp"
#include "net/http_status.hpp"
#include "provider_types/context_limit.hpp"
#include "provider_types/formats/openai_reply.hpp"
#include "provider_types/formats/openai_request.hpp"
#include "provider_types/prompt_cache.hpp"
#include "provider_types/request_log.hpp"
#include "provider_types/retry.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/hosted.hpp"
#include "providers/http_status.hpp"
#include "providers/openai_compatible.hpp"
#include "providers/replies/reply_records.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

namespace {

using base::Json;
using provider_types::ModelConfig;
using provider_types::ModelInfo;
using provider_types::ProviderError;
using provider_types::ProviderResult;
namespace request_log = provider_types::request_log;
namespace codec = base::codec;

// The proxy's /model/info list.
struct LiteModelDetails {
  Loose<std::uint64_t> max_input_tokens;
  Loose<bool> supports_prompt_caching;
};
struct LiteModel {
  Loose<std::string> model_name;
  Loose<LiteModelDetails> model_info;
};
struct LiteModelList {
  Loose<std::vector<Loose<LiteModel>>> data;
};
constexpr auto kLiteModelDetails =
    codec::record<LiteModelDetails>("LiteModelDetails",
                                    codec::defaulted("max_input_tokens", &LiteModelDetails::max_input_tokens),
                                    codec::defaulted("supports_prompt_caching", &LiteModelDetails::supports_prompt_caching))
        .objects_only();
constexpr auto kLiteModel = codec::record<LiteModel>("LiteModel", codec::defaulted("model_name", &LiteModel::model_name),
                                                     codec::defaulted("model_info", &LiteModel::model_info))
                                .objects_only();
constexpr auto kLiteModelList =
    codec::record<LiteModelList>("LiteModelList", codec::defaulted("data", &LiteModelList::data)).objects_only();
base::Result<LiteModelDetails> from_json(Json& v, base::Tag<LiteModelDetails>) {
  return codec::read(kLiteModelDetails, v);
}
base::Result<LiteModel> from_json(Json& v, base::Tag<LiteModel>) { return codec::read(kLiteModel, v); }
base::Result<LiteModelList> from_json(Json& v, base::Tag<LiteModelList>) { return codec::read(kLiteModelList, v); }

constexpr const char* kName = "litellm";
constexpr const char* kDefaultHost = "http://localhost:4000";
constexpr const char* kDefaultBasePath = "v1/chat/completions";
constexpr std::uint64_t kDefaultTimeoutSeconds = 600;
constexpr auto kDiscoveryTimeout = std::chrono::seconds(5);
constexpr auto kFailureWindow = std::chrono::seconds(60);

std::string_view trim(std::string_view s) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

const ModelInfo* find_model(const std::vector<ModelInfo>& models, std::string_view name) {
  for (const auto& model : models)
    if (model.name == name) return &model;
  return nullptr;
}

}  // namespace

namespace litellm {

std::map<std::string, std::string> parse_custom_headers(std::string_view text) {
  std::map<std::string, std::string> headers;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    headers.insert_or_assign(std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1))));
  }
  return headers;
}

ProviderResult<std::vector<ModelInfo>> models_from_info(const Json& document) {
  const auto listing = read_loose<LiteModelList>(document);
  if (!listing || !listing->data)
    return std::unexpected(ProviderError::request_failed("Missing data field in models response"));
  std::vector<ModelInfo> models;
  for (auto& entry : *listing->data) {
    if (!entry || !entry->model_name) continue;
    // Wildcard routes are not models.
    if (entry->model_name->find("/*") != std::string::npos) continue;
    ModelInfo model{.name = std::move(*entry->model_name)};
    if (const auto& info = entry->model_info) {
      if (info->max_input_tokens) model.context_limit = static_cast<std::size_t>(*info->max_input_tokens);
      if (info->supports_prompt_caching) model.supports_cache_control = *info->supports_prompt_caching;
    }
    models.push_back(std::move(model));
  }
  return models;
}

}  // namespace litellm

provider_types::ProviderMetadata LiteLLMProvider::metadata() {
  canonical::ProviderSetupMetadata setup{
      .setup_method = canonical::ProviderSetupMethod::ConfigFields,
      .group = canonical::ProviderSetupGroup::Additional,
      .field_overrides =
          {
              {"LITELLM_HOST", "Host URL", "https://litellm.example.com"},
              {"LITELLM_API_KEY", "API Key", "Paste your API key"},
          },
  };
  return provider_types::ProviderMetadata(
             kName, "LiteLLM", "LiteLLM proxy supporting multiple models with automatic prompt caching",
             "gpt-4o-mini", {}, "https://docs.litellm.ai/docs/",
             {
                 provider_types::ConfigKey("LITELLM_API_KEY", true, true, std::nullopt, true),
                 provider_types::ConfigKey("LITELLM_HOST", true, false, kDefaultHost, true),
                 provider_types::ConfigKey("LITELLM_BASE_PATH", true, false, kDefaultBasePath),
                 provider_types::ConfigKey("LITELLM_CUSTOM_HEADERS", false, true, std::nullopt),
                 provider_types::ConfigKey("LITELLM_TIMEOUT", false, false, "600"),
                 provider_types::ConfigKey("LITELLM_SUPPORTS_STREAMING", false, false, "true"),
             })
      .with_setup(std::move(setup));
}

base::Result<std::shared_ptr<provider_types::Provider>> LiteLLMProvider::from_env(
    std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig> tls) {
  const auto& settings = config::Config::global();
  // Custom headers travel with the key: one read takes both from the same
  // place, and without a key neither is used.
  std::optional<std::string> api_key;
  std::optional<std::string> custom_headers;
  if (auto secrets = settings.get_secrets("LITELLM_API_KEY", {"LITELLM_CUSTOM_HEADERS"})) {
    if (auto key = secrets->find("LITELLM_API_KEY"); key != secrets->end()) api_key = key->second;
    if (auto headers = secrets->find("LITELLM_CUSTOM_HEADERS"); headers != secrets->end())
      custom_headers = headers->second;
  }
  const std::string host = ProviderSettings::global().param("LITELLM_HOST").value_or(kDefaultHost);
  const std::string base_path = ProviderSettings::global().param("LITELLM_BASE_PATH").value_or(kDefaultBasePath);
  const auto timeout = settings.get_param<std::uint64_t>("LITELLM_TIMEOUT").value_or(kDefaultTimeoutSeconds);
  const bool streaming = settings.get_param<bool>("LITELLM_SUPPORTS_STREAMING").value_or(true);

  AuthMethod auth;
  if (api_key && !api_key->empty()) auth.value = AuthMethod::BearerToken{std::move(*api_key)};
  // Seconds beyond what the client's clock can hold mean no limit in practice.
  constexpr auto most = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::nanoseconds::max()).count());
  auto client = NUVEX_TRY(ApiClient::with_timeout_and_tls(host, std::move(auth),
                                                          std::chrono::seconds(std::min(timeout, most)), std::move(tls)));
  client = std::move(client).with_request_builder(session_id_hook(session_context::session_id_request_builder()));
  if (custom_headers) {
    HeaderMap headers;
    for (auto& [name, value] : litellm::parse_custom_headers(*custom_headers)) {
      std::erase_if(headers, [&](const auto& h) { return base::equal_ignoring_ascii_case(h.first, name); });
      headers.emplace(name, std::move(value));
    }
    client = NUVEX_TRY(std::move(client).with_headers(std::move(headers)));
  }
  return std::make_shared<LiteLLMProvider>(std::move(client), base_path, streaming);
}

LiteLLMProvider::LiteLLMProvider(ApiClient api_client, std::string base_path, bool supports_streaming, Clock clock)
    : api_client_(std::move(api_client)),
      base_path_(std::move(base_path)),
      supports_streaming_(supports_streaming),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })) {}

ProviderResult<net::StreamingResponse> LiteLLMProvider::post(const ModelConfig& model_config, const Json& body,
                                                             const base::CancellationToken& token) const {
  auto request = api_client_.request(base_path_).model_headers(model_config);
  if (!request) return std::unexpected(ProviderError::from_error(request.error()));
  auto sent = std::move(*request).streaming(supports_streaming_).response_post(body, token);
  if (!sent) return std::unexpected(ProviderError::from_error(sent.error()));
  return std::move(*sent);
}

bool LiteLLMProvider::caches_prompt(std::string_view model_name, const base::CancellationToken& token) const {
  if (auto models = get_or_fetch_models(token)) {
    if (const auto* model = find_model(*models, model_name)) return model->supports_cache_control.value_or(false);
  }
  return base::ascii_lower(model_name).find("claude") != std::string::npos;
}

ProviderResult<provider_types::MessageStream> LiteLLMProvider::stream(const ModelConfig& model_config,
                                                                      std::string_view system,
                                                                      const std::vector<conversation::Message>& messages,
                                                                      const std::vector<mcp::Tool>& tools,
                                                                      const base::CancellationToken& token) const {
  auto body = formats::create_request(model_config, system, messages, tools, provider_types::ImageWireFormat::OpenAi,
                                      supports_streaming_);
  if (!body) return std::unexpected(ProviderError::from_error(body.error()));
  if (!model_config.prompt_cache_disabled() && caches_prompt(model_config.model_name, token))
    provider_types::apply_chat_payload_breakpoints(*body);

  auto opened = request_log::start_log(model_config, *body);
  if (!opened) return std::unexpected(opened.error().to_provider_error());
  request_log::Handle log = std::move(*opened);

  if (supports_streaming_) {
    auto response = provider_types::ProviderRetry::with_retry(
        *this,
        [&]() -> ProviderResult<net::StreamingResponse> {
          auto sent = NUVEX_TRY(post(model_config, *body, token));
          return handle_status_with_limit(std::move(sent), kDefaultBodyLimit, token);
        },
        token);
    if (!response) {
      (void)request_log::error(log, response.error());
      return std::unexpected(std::move(response).error());
    }
    return stream_openai_compat(std::move(*response), std::move(log));
  }

  auto reply = provider_types::ProviderRetry::with_retry(
      *this,
      [&]() -> ProviderResult<Json> {
        auto sent = NUVEX_TRY(post(model_config, *body, token));
        return handle_response(std::move(sent), token);
      },
      token);
  if (!reply) {
    (void)request_log::error(log, reply.error());
    return std::unexpected(std::move(reply).error());
  }
  auto message = formats::openai::response_to_message(*reply);
  if (!message) return std::unexpected(ProviderError::from_error(message.error()));
  auto usage = formats::openai::get_usage(*reply);
  if (auto written = request_log::write(log, *reply, usage); !written)
    return std::unexpected(written.error().to_provider_error());
  return provider_types::stream_from_single_message(std::move(*message),
                                                    conversation::ProviderUsage(get_model(*reply), usage));
}

std::size_t LiteLLMProvider::get_context_limit(std::string_view model_name, std::optional<std::size_t> explicit_limit,
                                               const base::CancellationToken& token) const {
  return provider_types::ContextLimitResolver(kName).resolve(
      model_name, explicit_limit, [&]() -> ProviderResult<std::optional<std::size_t>> {
        auto models = NUVEX_TRY(get_or_fetch_models(token));
        if (const auto* model = find_model(models, model_name)) return model->context_limit;
        return std::nullopt;
      });
}

ProviderResult<std::vector<std::string>> LiteLLMProvider::fetch_supported_models(
    const base::CancellationToken& token) const {
  auto models = NUVEX_TRY(get_or_fetch_models(token));
  std::vector<std::string> names;
  names.reserve(models.size());
  for (auto& model : models) names.push_back(std::move(model.name));
  return names;
}

ProviderResult<std::vector<ModelInfo>> LiteLLMProvider::get_or_fetch_models(const base::CancellationToken& token) const {
  std::lock_guard lock(model_cache_mutex_);
  if (const auto* models = std::get_if<std::vector<ModelInfo>>(&model_cache_)) return *models;
  if (const auto* failed = std::get_if<Failed>(&model_cache_); failed && clock_() - *failed < kFailureWindow)
    return std::unexpected(ProviderError::request_failed("LiteLLM model metadata is unavailable"));

  const auto deadline = base::deadline_after(kDiscoveryTimeout);
  auto fetched = fetch_models_from_api(token.child_with_deadline(deadline));
  // A caller that gave up says nothing about the proxy.
  if (token.is_cancelled()) return fetched;
  if (fetched) {
    model_cache_.emplace<std::vector<ModelInfo>>(*fetched);
    return fetched;
  }
  model_cache_.emplace<Failed>(clock_());
  if (deadline && base::Clock::now() >= *deadline)
    return std::unexpected(ProviderError::request_failed("LiteLLM model metadata discovery timed out"));
  return fetched;
}

ProviderResult<std::vector<ModelInfo>> LiteLLMProvider::fetch_models_from_api(
    const base::CancellationToken& token) const {
  auto sent = api_client_.request("model/info").response_get(token);
  if (!sent) return std::unexpected(ProviderError::from_error(sent.error()));
  if (sent->status < 200 || sent->status > 299) {
    return std::unexpected(ProviderError::request_failed(
        fmt::format("Models endpoint returned status: {} {}", sent->status, net::reason_phrase(sent->status))));
  }
  auto body = read_response_body_with_limit(std::move(*sent), kDefaultBodyLimit, token);
  if (!body) return std::unexpected(std::move(body).error());
  auto document = base::parse_json(*body);
  if (!document)
    return std::unexpected(
        ProviderError::request_failed("Failed to parse models response: " + document.error().message()));
  return litellm::models_from_info(*document);
}

}  // namespace nuvex::providers
