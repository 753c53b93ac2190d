#include "providers/databricks.hpp"

#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/private_file.hpp"
#include "net/form_query.hpp"
#include "net/http_status.hpp"
#include "provider_types/attachments.hpp"
#include "provider_types/context_limit.hpp"
#include "provider_types/formats/databricks_request.hpp"
#include "provider_types/formats/openai_responses_request.hpp"
#include "provider_types/model_families.hpp"
#include "provider_types/request_log.hpp"
#include "provider_types/retry.hpp"
#include "providers/hosted.hpp"
#include "providers/http_status.hpp"
#include "providers/openai_compatible.hpp"
#include "providers/retried_post.hpp"
#include "providers/utils.hpp"
#include "providers/workspace_oauth/workspace_oauth.hpp"

namespace nuvex::providers {

namespace {

using base::Json;
using provider_types::ModelConfig;
using provider_types::ModelInfo;
using provider_types::ProviderError;
using provider_types::ProviderResult;
namespace request_log = provider_types::request_log;

constexpr const char* kName = "databricks";
constexpr const char* kDisplayName = "Databricks";

provider_types::ProviderMetadata base_metadata() {
  return provider_types::ProviderMetadata(
      kName, kDisplayName, "Models on Databricks AI Gateway", "databricks-claude-sonnet-4",
      {"databricks-claude-sonnet-4-5", "databricks-meta-llama-3-3-70b-instruct",
       "databricks-meta-llama-3-1-405b-instruct"},
      "https://docs.databricks.com/aws/en/generative-ai/external-models/",
      {
          provider_types::ConfigKey("DATABRICKS_HOST", true, false, std::nullopt, true),
          provider_types::ConfigKey("DATABRICKS_TOKEN", false, true, std::nullopt, true),
      });
}

// Any 2xx is an accepted request here; other statuses as the client maps
// them.
ProviderResult<net::StreamingResponse> accept_2xx(net::StreamingResponse response,
                                                  const base::CancellationToken& token) {
  if (response.status >= 200 && response.status <= 299) return response;
  const int status = response.status;
  const std::string url = response.url;
  auto text = read_error_body(std::move(response), token);
  std::optional<Json> payload;
  if (text) {
    if (auto parsed = base::parse_json(*text)) payload = std::move(*parsed);
  }
  return std::unexpected(map_http_error_to_provider_error(status, payload, url));
}

std::string listing_failure(std::string detail) { return "Failed to fetch Databricks models: " + detail; }

}  // namespace

base::Result<std::shared_ptr<DatabricksProvider>> DatabricksProvider::create(Options options) {
  auto cache = std::make_shared<DatabricksTokenCache>();
  if (const auto* token = std::get_if<DatabricksAuth::Token>(&options.auth.mode)) cache->set(token->token);
  auto auth = std::make_shared<DatabricksAuthProvider>(options.auth, cache, options.oauth_token_provider,
                                                       options.token_resolver);
  auto client = NUVEX_TRY(ApiClient::with_timeout_and_tls(options.host, {AuthMethod::Custom{std::move(auth)}},
                                                          kDefaultApiTimeout, options.tls));
  if (options.session_hook) client = std::move(client).with_request_builder(session_id_hook(options.session_hook));
  return std::shared_ptr<DatabricksProvider>(
      new DatabricksProvider(std::move(client), std::move(options), std::move(cache)));
}

provider_types::ProviderMetadata DatabricksProvider::metadata() { return base_metadata(); }

ProviderResult<provider_types::MessageStream> DatabricksProvider::stream(
    const ModelConfig& model_config, std::string_view system, const std::vector<conversation::Message>& messages,
    const std::vector<mcp::Tool>& tools, const base::CancellationToken& token) const {
  std::string session_id;
  if (options_.session_id_source) session_id = options_.session_id_source().value_or("");
  const std::string base_name = provider_types::extract_reasoning_effort(model_config.model_name).base;

  auto info = databricks_endpoints::resolve_endpoint_info_cached(*options_.endpoint_cache, api_client_, options_.host,
                                                                 base_name, true, token);
  const std::string routed =
      info && info->upstream_model ? *info->upstream_model : model_config.model_name;
  const bool responses =
      info ? info->supports_responses_api : provider_types::is_openai_responses_model(model_config.model_name);

  // The answering model may see images where the endpoint's name says
  // nothing about it.
  ModelConfig adjusted = model_config;
  if (routed != model_config.model_name) {
    ModelConfig upstream = ModelConfig(routed).with_canonical_vision_support(kName);
    if (upstream.supports_vision && upstream.supports_vision != model_config.supports_vision) {
      adjusted.supports_vision = upstream.supports_vision;
    }
  }

  std::optional<std::string> client_request_id;
  if (options_.client_request_id) {
    client_request_id = Json{{"sessionId", *options_.client_request_id + "_" + session_id}}.dump();
  }

  if (responses) {
    ModelConfig for_model = adjusted;
    for_model.model_name = routed;
    auto built = formats::create_responses_request(for_model, system, messages, tools);
    if (!built) return std::unexpected(ProviderError::from_error(built.error()));
    Json body = std::move(*built);
    body["model"] = base_name;
    if (!body.contains("reasoning")) {
      if (auto effort = adjusted.thinking_effort()) {
        if (auto text = provider_types::openai_reasoning_effort_for_thinking(routed, *effort)) {
          body["reasoning"] = Json{{"effort", *text}, {"summary", "auto"}};
        }
      }
    }
    body["stream"] = true;
    if (client_request_id) body["client_request_id"] = *client_request_id;
    return stream_responses(adjusted, std::move(body), token);
  }

  ModelConfig for_format = adjusted;
  if (databricks_endpoints::is_claude_model(routed) && !databricks_endpoints::is_claude_model(adjusted.model_name)) {
    for_format.model_name = routed;
  }
  auto built = formats::databricks::create_request_for_provider(kName, for_format, system, messages, tools,
                                                                provider_types::ImageWireFormat::OpenAi);
  if (!built) return std::unexpected(ProviderError::from_error(built.error()));
  Json body = std::move(*built);
  body.erase("model");
  if (client_request_id) body["client_request_id"] = *client_request_id;
  body["stream"] = true;
  if (auto it = body.find("stream_options"); it != body.end() && it->is_object()) {
    if (!it->contains("include_usage")) (*it)["include_usage"] = true;
  } else {
    body["stream_options"] = Json{{"include_usage", true}};
  }
  // One path segment whatever the name holds, so the keyed request stays on
  // this endpoint.
  const std::string path = "serving-endpoints/" + net::percent_encode(base_name) + "/invocations";
  return stream_chat(adjusted, path, std::move(body), token);
}

ProviderResult<provider_types::MessageStream> DatabricksProvider::stream_responses(
    const ModelConfig& config, Json body, const base::CancellationToken& token) const {
  auto opened = request_log::start_log(config, body);
  if (!opened) return std::unexpected(opened.error().to_provider_error());
  request_log::Handle log = std::move(*opened);
  auto response = post_logged_with_retry(*this, {api_client_, "serving-endpoints/responses"}, config, body, log, token);
  if (!response) return std::unexpected(std::move(response).error());
  return stream_responses_compat(std::move(*response), std::move(log));
}

ProviderResult<provider_types::MessageStream> DatabricksProvider::stream_chat(
    const ModelConfig& config, const std::string& path, Json body, const base::CancellationToken& token) const {
  auto opened = request_log::start_log(config, body);
  if (!opened) return std::unexpected(opened.error().to_provider_error());
  request_log::Handle log = std::move(*opened);
  auto send = [&](const Json& payload) {
    return provider_types::ProviderRetry::with_retry(
        *this,
        [&]() -> ProviderResult<net::StreamingResponse> {
          auto request = api_client_.request(path).model_headers(config);
          if (!request) return std::unexpected(ProviderError::from_error(request.error()));
          auto sent = std::move(*request).streaming(true).response_post(payload, token);
          if (!sent) return std::unexpected(ProviderError::from_error(sent.error()));
          return accept_2xx(std::move(*sent), token);
        },
        token);
  };
  auto response = send(body);
  if (!response && response.error().display().find("stream_options") != std::string::npos) {
    // Some served models refuse the usage option; ask once more without it.
    body.erase("stream_options");
    response = send(body);
  }
  if (!response) {
    (void)request_log::error(log, response.error());
    return std::unexpected(std::move(response).error());
  }
  return stream_openai_compat(std::move(*response), std::move(log));
}

ProviderResult<ModelInfo> DatabricksProvider::endpoint_model_info(std::string_view model_name,
                                                                  const base::CancellationToken& token) const {
  const std::string base_name = provider_types::extract_reasoning_effort(model_name).base;
  auto info = NUVEX_TRY(databricks_endpoints::resolve_endpoint_info_cached(*options_.endpoint_cache, api_client_,
                                                                           options_.host, base_name, false, token));
  return databricks_endpoints::model_info_from_endpoint(info);
}

ModelInfo DatabricksProvider::fetch_model_info(std::string_view model_name,
                                               const base::CancellationToken& token) const {
  if (auto info = endpoint_model_info(model_name, token)) return std::move(*info);
  return provider_types::model_info_for_provider_model(kName, model_name);
}

std::size_t DatabricksProvider::get_context_limit(std::string_view model_name,
                                                  std::optional<std::size_t> explicit_limit,
                                                  const base::CancellationToken& token) const {
  return provider_types::ContextLimitResolver(kName).resolve(
      model_name, explicit_limit, [&]() -> ProviderResult<std::optional<std::size_t>> {
        auto info = NUVEX_TRY(endpoint_model_info(model_name, token));
        return info.context_limit;
      });
}

ProviderResult<std::vector<ModelInfo>> DatabricksProvider::fetch_supported_model_info(
    const base::CancellationToken& token) const {
  auto sent = api_client_.request("api/2.0/serving-endpoints").response_get(token);
  if (!sent) return std::unexpected(ProviderError::request_failed(listing_failure(sent.error().full_message())));
  const int status = sent->status;
  auto content_type = sent->header("content-type");
  const std::optional<std::string> type = content_type ? std::optional<std::string>(*content_type) : std::nullopt;
  auto bytes = read_response_body_with_limit(std::move(*sent), kDefaultBodyLimit, token);
  const std::string text =
      bytes ? decode_body_text(*bytes, type ? std::optional<std::string_view>(*type) : std::nullopt) : std::string();
  if (status < 200 || status > 299) {
    return std::unexpected(ProviderError::request_failed(
        listing_failure(fmt::format("{} {} {}", status, net::reason_phrase(status), text))));
  }
  auto document = base::parse_json(text);
  if (!document) {
    return std::unexpected(
        ProviderError::request_failed("Failed to parse Databricks API response: " + document.error().message()));
  }
  auto endpoints = document->is_object() ? document->find("endpoints") : document->end();
  if (!document->is_object() || endpoints == document->end() || !endpoints->is_array()) {
    return std::unexpected(ProviderError::request_failed(
        "Unexpected response format from Databricks API: missing 'endpoints' array"));
  }
  std::vector<ModelInfo> out;
  for (const auto& endpoint : *endpoints) {
    if (auto info = databricks_endpoints::endpoint_info_from_value(endpoint)) {
      out.push_back(databricks_endpoints::model_info_from_endpoint(*info));
    }
  }
  return out;
}

ProviderResult<std::vector<std::string>> DatabricksProvider::fetch_supported_models(
    const base::CancellationToken& token) const {
  auto infos = NUVEX_TRY(fetch_supported_model_info(token));
  std::vector<std::string> names;
  names.reserve(infos.size());
  for (auto& info : infos) names.push_back(std::move(info.name));
  return names;
}

ProviderResult<std::vector<ModelInfo>> DatabricksProvider::fetch_recommended_model_info(
    bool, const base::CancellationToken& token) const {
  return fetch_supported_model_info(token);
}

ProviderResult<void> DatabricksProvider::refresh_credentials(const base::CancellationToken&) const {
  if (options_.refresh_hook) options_.refresh_hook();
  token_cache_->set(std::nullopt);
  base::log::info("Invalidated secrets cache and token cache for credential refresh");
  return {};
}

provider_types::ProviderMetadata DatabricksProviderDef::metadata() {
  canonical::ProviderSetupMetadata setup{
      .setup_method = canonical::ProviderSetupMethod::HostWithOauthFallback,
      .setup_capabilities = {.auth = true},
      .field_overrides =
          {
              {"DATABRICKS_HOST", "Host URL", "https://your-workspace.cloud.databricks.com"},
              {"DATABRICKS_TOKEN", "Access Token", "Paste your access token"},
          },
  };
  return base_metadata().with_setup(std::move(setup));
}

base::Result<std::shared_ptr<provider_types::Provider>> DatabricksProviderDef::from_env(
    std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig> tls) {
  const auto& config = config::Config::global();
  auto host = NUVEX_TRY(databricks_def::load_host(config));
  DatabricksProvider::Options options{
      .host = host,
      .auth = databricks_def::choose_auth(config, host),
      .retry_config = databricks_def::load_retry_config(config),
      .tls = std::move(tls),
      .oauth_token_provider = &databricks_def::oauth_token_provider,
      .token_resolver = &databricks_def::token_resolver,
      .session_hook = session_context::session_id_request_builder(),
      .client_request_id = databricks_def::resolve_instance_id(config),
      .refresh_hook = &databricks_def::refresh_hook,
      .session_id_source = &session_context::current_session_id,
  };
  return NUVEX_TRY(DatabricksProvider::create(std::move(options)));
}

base::Result<void> databricks_def::cleanup() { return workspace_oauth::cleanup_oauth_cache(); }

}  // namespace nuvex::providers
