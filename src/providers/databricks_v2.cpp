#include "providers/databricks_v2.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/log.hpp"
#include "base/task_pool.hpp"
#include "net/form_query.hpp"
#include "provider_types/attachments.hpp"
#include "provider_types/formats/anthropic_options.hpp"
#include "provider_types/formats/anthropic_request.hpp"
#include "provider_types/formats/anthropic_stream.hpp"
#include "provider_types/formats/openai_request.hpp"
#include "provider_types/formats/openai_responses_request.hpp"
#include "provider_types/model_families.hpp"
#include "provider_types/request_log.hpp"
#include "provider_types/retry.hpp"
#include "providers/databricks.hpp"
#include "providers/hosted.hpp"
#include "providers/http_status.hpp"
#include "providers/openai_compatible.hpp"
#include "providers/retried_post.hpp"

namespace nuvex::providers {

namespace {

using base::Json;
using provider_types::ModelConfig;
using provider_types::ProviderError;
using provider_types::ProviderResult;
using provider_types::ThinkingEffort;
namespace request_log = provider_types::request_log;

constexpr const char* kName = "databricks_v2";
constexpr const char* kDisplayName = "Databricks AI Gateway";
constexpr const char* kDocLink = "https://docs.databricks.com/aws/en/ai-gateway/";
constexpr const char* kRoutePrefix = "ai-gateway";
constexpr int kPageSize = 100;
constexpr int kMaxPages = 100;

provider_types::ProviderMetadata base_metadata() {
  return provider_types::ProviderMetadata(
      kName, kDisplayName, "Models on Databricks AI Gateway v2", "databricks-gpt-5-5",
      {"databricks-gpt-5-5", "databricks-claude-opus-4-7"}, kDocLink,
      {
          provider_types::ConfigKey("DATABRICKS_HOST", true, false, std::nullopt, true),
          provider_types::ConfigKey("DATABRICKS_TOKEN", false, true, std::nullopt, true),
      });
}

bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::string_view after_last_dot(std::string_view name) {
  const auto dot = name.rfind('.');
  return dot == std::string_view::npos ? name : name.substr(dot + 1);
}

std::string effort_text(std::optional<ThinkingEffort> effort) {
  if (!effort) return "max";
  switch (*effort) {
    case ThinkingEffort::Off:
    case ThinkingEffort::Low: return "low";
    case ThinkingEffort::Medium:
    case ThinkingEffort::High: return "high";
    case ThinkingEffort::Max: return "max";
  }
  return "max";
}

bool chat_api_type(const Json& types) {
  if (!types.is_array() || types.empty()) return false;
  return std::ranges::any_of(types, [](const Json& t) {
    return t.is_string() && (base::equal_ignoring_ascii_case(t.get_ref<const std::string&>(), "mlflow/v1/chat/completions") ||
                             base::equal_ignoring_ascii_case(t.get_ref<const std::string&>(), "chat"));
  });
}

}  // namespace

const DatabricksModelCatalog DatabricksV2Provider::kGatewayEndpoints{"api/ai-gateway/v2/endpoints", "endpoints",
                                                                     "AI Gateway endpoints", std::nullopt,
                                                                     std::nullopt};
const DatabricksModelCatalog DatabricksV2Provider::kModelServices{"api/2.1/unity-catalog/model-services",
                                                                  "model_services", "model services",
                                                                  "model-services/", "FULL"};

base::Result<std::shared_ptr<DatabricksV2Provider>> DatabricksV2Provider::create(Options options) {
  auto cache = std::make_shared<DatabricksTokenCache>();
  if (const auto* token = std::get_if<DatabricksAuth::Token>(&options.auth.mode)) cache->set(token->token);
  auto auth = std::make_shared<DatabricksAuthProvider>(std::move(options.auth), cache,
                                                       std::move(options.oauth_token_provider),
                                                       std::move(options.token_resolver));
  auto client = NUVEX_TRY(ApiClient::with_timeout_and_tls(std::move(options.host), {AuthMethod::Custom{std::move(auth)}},
                                                          kDefaultApiTimeout, std::move(options.tls)));
  if (options.session_hook) client = std::move(client).with_request_builder(session_id_hook(options.session_hook));
  return std::shared_ptr<DatabricksV2Provider>(new DatabricksV2Provider(
      std::move(client), std::move(options.refresh_hook), options.retry_config, std::move(cache)));
}

provider_types::ProviderMetadata DatabricksV2Provider::metadata() { return base_metadata(); }

bool DatabricksV2Provider::is_model_service_fqn(std::string_view name) {
  const auto first = name.find('.');
  if (first == std::string_view::npos || first == 0) return false;
  const auto second = name.find('.', first + 1);
  return second != std::string_view::npos && second > first + 1 && second + 1 < name.size();
}

DatabricksGatewayRoute DatabricksV2Provider::route_for(std::string_view model_name) {
  std::string_view name = is_model_service_fqn(model_name) ? after_last_dot(model_name) : model_name;
  const std::string base = provider_types::extract_reasoning_effort(name).base;
  const std::string lower = base::ascii_lower(base);
  if (provider_types::is_openai_responses_model(base) || lower.find("gpt-5") != std::string::npos ||
      lower.find("gpt5") != std::string::npos) {
    return DatabricksGatewayRoute::Responses;
  }
  if (lower.find("claude") != std::string::npos) return DatabricksGatewayRoute::Anthropic;
  return DatabricksGatewayRoute::MlFlow;
}

ProviderResult<provider_types::MessageStream> DatabricksV2Provider::stream(
    const ModelConfig& model_config, std::string_view system, const std::vector<conversation::Message>& messages,
    const std::vector<mcp::Tool>& tools, const base::CancellationToken& token) const {
  const DatabricksGatewayRoute route = route_for(model_config.model_name);
  std::string path = std::string(kRoutePrefix) + "/";
  Json body;
  switch (route) {
    case DatabricksGatewayRoute::Responses: {
      path += "openai/v1/responses";
      auto built = formats::create_responses_request(model_config, system, messages, tools);
      if (!built) return std::unexpected(ProviderError::from_error(built.error()));
      body = std::move(*built);
      body["stream"] = true;
      break;
    }
    case DatabricksGatewayRoute::Anthropic:
      path += "anthropic/v1/messages";
      body = formats::anthropic::create_request("anthropic", model_config, system, messages, tools,
                                                formats::anthropic::AnthropicFormatOptions{});
      body["stream"] = true;
      break;
    case DatabricksGatewayRoute::MlFlow: {
      path += "mlflow/v1/chat/completions";
      const bool fqn = is_model_service_fqn(model_config.model_name);
      ModelConfig copy = model_config;
      if (fqn) copy.model_name = "model-service";
      auto built = formats::create_request(copy, system, messages, tools, provider_types::ImageWireFormat::OpenAi, true);
      if (!built) return std::unexpected(ProviderError::from_error(built.error()));
      body = std::move(*built);
      if (fqn) body["model"] = model_config.model_name;
      if (model_config.is_reasoning_model() &&
          (model_config.is_glm_5_3_reasoning_model() || model_config.is_kimi_k3_reasoning_model())) {
        body["reasoning_effort"] = effort_text(model_config.thinking_effort());
      }
      if (!body.contains("max_tokens")) body["max_tokens"] = model_config.max_tokens.value_or(4096);
      break;
    }
  }

  auto opened = request_log::start_log(model_config, body);
  if (!opened) return std::unexpected(opened.error().to_provider_error());
  request_log::Handle log = std::move(*opened);
  auto response = post_logged_with_retry(*this, {api_client_, path}, model_config, body, log, token);
  if (!response) return std::unexpected(std::move(response).error());
  switch (route) {
    case DatabricksGatewayRoute::Responses: return stream_responses_compat(std::move(*response), std::move(log));
    case DatabricksGatewayRoute::Anthropic:
      return logged(formats::anthropic::response_to_streaming_message_from_lines(reply_lines(std::move(*response))),
                    std::move(log));
    case DatabricksGatewayRoute::MlFlow: break;
  }
  return stream_openai_compat(std::move(*response), std::move(log));
}

bool DatabricksV2Provider::name_looks_chat_capable(std::string_view name) {
  if (base::ascii_lower(name).find("embedding") != std::string::npos) return false;
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = start;
    while (end < name.size() && is_ascii_alnum(name[end])) ++end;
    const std::string_view part = name.substr(start, end - start);
    if (base::equal_ignoring_ascii_case(part, "gte") || base::equal_ignoring_ascii_case(part, "bge")) return false;
    start = end + 1;
  }
  return true;
}

ProviderResult<std::pair<std::vector<std::string>, std::optional<std::string>>>
DatabricksV2Provider::parse_catalog_page(const Json& page, const DatabricksModelCatalog& catalog) {
  const auto list = page.is_object() ? page.find(catalog.list_key) : page.end();
  if (!page.is_object() || list == page.end() || !list->is_array()) {
    return std::unexpected(
        ProviderError::request_failed(fmt::format("Unexpected response format from Databricks {} API", catalog.label)));
  }
  std::vector<std::string> names;
  for (const auto& entry : *list) {
    if (!entry.is_object() || !entry.contains("name") || !entry["name"].is_string()) continue;
    std::string_view name = entry["name"].get_ref<const std::string&>();
    if (catalog.name_prefix) {
      if (!name.starts_with(*catalog.name_prefix)) continue;
      name.remove_prefix(catalog.name_prefix->size());
      if (auto types = entry.find("supported_api_types"); types != entry.end()) {
        if (!chat_api_type(*types)) continue;
      } else if (!name_looks_chat_capable(after_last_dot(name))) {
        continue;
      }
    } else if (!name_looks_chat_capable(name)) {
      continue;
    }
    if (name.empty()) continue;
    names.emplace_back(name);
  }
  std::optional<std::string> next;
  if (auto token = page.find("next_page_token");
      token != page.end() && token->is_string() && !token->get_ref<const std::string&>().empty()) {
    next = token->get<std::string>();
  }
  return std::pair{std::move(names), std::move(next)};
}

ProviderResult<std::vector<std::string>> DatabricksV2Provider::fetch_model_catalog(
    const DatabricksModelCatalog& catalog, const base::CancellationToken& token) const {
  std::vector<std::string> names;
  std::optional<std::string> page_token;
  std::set<std::string, std::less<>> seen;
  for (int pages = 0;; ++pages) {
    if (pages >= kMaxPages) {
      return std::unexpected(ProviderError::request_failed(
          fmt::format("Databricks {} pagination exceeded {} pages", catalog.label, kMaxPages)));
    }
    std::string path = fmt::format("{}?page_size={}", catalog.path, kPageSize);
    if (catalog.view) path += "&view=" + net::percent_encode(*catalog.view);
    if (page_token) path += "&page_token=" + net::percent_encode(*page_token);
    auto page = provider_types::ProviderRetry::with_retry_config(
        *this,
        [&]() -> ProviderResult<Json> {
          auto sent = api_client_.request(path).response_get(token);
          if (!sent) return std::unexpected(ProviderError::from_error(sent.error()));
          if (sent->status == 499) {
            auto body = read_response_body_with_limit(std::move(*sent), kDefaultBodyLimit, token);
            const std::string text = body ? decode_body_text(*body, "text/plain; charset=utf-8") : std::string();
            return std::unexpected(
                ProviderError::server_error(fmt::format("Databricks {} returned 499: {}", catalog.label, text)));
          }
          return handle_response(std::move(*sent), token);
        },
        retry_config_, token);
    if (!page) {
      return std::unexpected(ProviderError::request_failed(
          fmt::format("Failed to fetch Databricks {}: {}", catalog.label, page.error().display())));
    }
    auto [page_names, next] = NUVEX_TRY(parse_catalog_page(*page, catalog));
    std::ranges::move(page_names, std::back_inserter(names));
    if (!next) return names;
    if (!seen.insert(*next).second) {
      return std::unexpected(
          ProviderError::request_failed(fmt::format("Databricks {} returned a repeated page token", catalog.label)));
    }
    page_token = std::move(next);
  }
}

ProviderResult<std::vector<std::string>> DatabricksV2Provider::fetch_supported_models(
    const base::CancellationToken& token) const {
  // The second catalog runs beside the first, with the caller's session.
  auto services = base::spawn([this, &token, session = session_context::current_session_id()] {
    return session_context::with_session_id(session, [&] { return fetch_model_catalog(kModelServices, token); });
  });
  auto endpoints = fetch_model_catalog(kGatewayEndpoints, token);
  auto models = services.join();

  std::vector<std::string> names;
  std::vector<std::pair<const DatabricksModelCatalog*, ProviderError>> failures;
  for (auto [catalog, result] : {std::pair{&kGatewayEndpoints, &endpoints}, std::pair{&kModelServices, &models}}) {
    if (*result) {
      std::ranges::move(**result, std::back_inserter(names));
    } else {
      failures.emplace_back(catalog, result->error());
    }
  }
  if (failures.size() == 2) {
    auto text = [](const ProviderError& e) {
      return e.kind() == ProviderError::Kind::RequestFailed ? e.text() : e.display();
    };
    return std::unexpected(
        ProviderError::request_failed(text(failures[0].second) + "; " + text(failures[1].second)));
  }
  for (const auto& [catalog, error] : failures) {
    base::log::warn("Failed to fetch Databricks model catalog", {{"catalog", catalog->label}, {"error", error.display()}});
  }
  std::ranges::sort(names);
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

ProviderResult<void> DatabricksV2Provider::refresh_credentials(const base::CancellationToken&) const {
  if (refresh_hook_) refresh_hook_();
  token_cache_->set(std::nullopt);
  return {};
}

provider_types::ProviderMetadata DatabricksV2ProviderDef::metadata() {
  canonical::ProviderSetupMetadata setup{
      .setup_method = canonical::ProviderSetupMethod::HostWithOauthFallback,
      .group = canonical::ProviderSetupGroup::Additional,
      .docs_url = kDocLink,
      .aliases = {"databricks_ai_gateway"},
      .field_overrides =
          {
              {"DATABRICKS_HOST", "Host URL", "https://your-workspace.cloud.databricks.com"},
              {"DATABRICKS_TOKEN", "Access Token", "Paste your access token"},
          },
  };
  return base_metadata().with_setup(std::move(setup));
}

base::Result<std::shared_ptr<provider_types::Provider>> DatabricksV2ProviderDef::from_env(
    std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig> tls) {
  const auto& config = config::Config::global();
  auto host = NUVEX_TRY(databricks_def::load_host(config));
  DatabricksV2Provider::Options options;
  options.auth = databricks_def::choose_auth(config, host);
  options.host = std::move(host);
  options.retry_config = databricks_def::load_retry_config(config);
  options.tls = std::move(tls);
  options.oauth_token_provider = &databricks_def::oauth_token_provider;
  options.token_resolver = &databricks_def::token_resolver;
  options.session_hook = session_context::session_id_request_builder();
  options.refresh_hook = &databricks_def::refresh_hook;
  return NUVEX_TRY(DatabricksV2Provider::create(std::move(options)));
}

base::Result<void> databricks_v2_def::cleanup() { return databricks_def::cleanup(); }

}  // namespace nuvex::providers
