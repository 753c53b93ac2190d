#include "providers/azure_foundry.hpp"

#include "base/utf8.hpp"
#include "provider_types/context_limit.hpp"
#include "provider_types/formats/openai_responses_request.hpp"
#include "provider_types/model_config.hpp"
#include "providers/hosted.hpp"
#include "providers/host_rule.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

namespace {

using base::Json;
using provider_types::ModelConfig;
using provider_types::ModelInfo;
using provider_types::ProviderError;
using provider_types::ProviderResult;
using namespace azure_foundry;

constexpr const char* kName = "azure_foundry";
constexpr const char* kDisplayName = "Azure AI Foundry";
constexpr std::string_view kServicesHostSuffix = ".services.ai.azure.com";

const std::vector<std::string>& known_models() {
  static const std::vector<std::string> models = {
      "Phi-4",       "Phi-4-mini",  "Meta-Llama-3.3-70B-Instruct", "Mistral-large-2411", "Cohere-command-r-plus-08-2024",
      "AI21-Jamba-1.5-Large", "DeepSeek-R1", "DeepSeek-V3", "glm-4.7", "Kimi-K2-Instruct", "claude-sonnet-4-6",
      "claude-opus-4-6", "gpt-5", "o3"};
  return models;
}

std::string without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::string> trimmed_or_none(std::optional<std::string> text) {
  if (!text) return std::nullopt;
  auto trimmed = base::trim_white_space(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Every item passes unchanged but for its usage, which is put under the
// model the deployment serves.
provider_types::MessageStream retag_usage_model(provider_types::MessageStream inner, std::string model) {
  return provider_types::MessageStream(
      [inner = std::move(inner), model = std::move(model)](
          const base::CancellationToken& token) mutable -> std::optional<provider_types::MessageStreamItem> {
        auto item = inner.next(token);
        if (item && *item && (*item)->second) (*item)->second->model = model;
        return item;
      });
}

}  // namespace

struct AzureFoundryProvider::Parts {
  Parts(ApiClient management_client, Clock clock) : management(std::move(management_client)), cache(std::move(clock)) {}

  std::string endpoint;
  EndpointKind kind = EndpointKind::Generic;
  std::optional<std::string> api_version;
  std::optional<std::string> model;
  std::unique_ptr<OpenAiCompatibleProvider> chat;
  std::unique_ptr<OpenAiProvider> responses;
  std::unique_ptr<AnthropicProvider> anthropic;
  ApiClient management;
  mutable DeploymentCache cache;
};

AzureFoundryProvider::AzureFoundryProvider(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}

base::Result<std::pair<std::string, std::string>> AzureFoundryAuthProvider::get_auth_header(
    const base::CancellationToken& token) {
  auto got = NUVEX_TRY(auth_->get_token(token));
  if (bearer_) return std::pair<std::string, std::string>{"Authorization", "Bearer " + got.token_value};
  return std::pair<std::string, std::string>{"api-key", got.token_value};
}

base::Result<void> AzureFoundryAuthProvider::refresh_credentials(const base::CancellationToken&) {
  auth_->invalidate_token();
  return {};
}

AuthMethods azure_foundry::auth_methods(const std::shared_ptr<const AzureAuth>& auth, EndpointKind kind) {
  const auto method = [&](bool bearer) -> AuthMethod {
    if (const auto* key = std::get_if<AzureCredentials::ApiKey>(&auth->credentials().value)) {
      if (bearer) return {AuthMethod::BearerToken{key->key}};
      return {AuthMethod::ApiKey{"api-key", key->key}};
    }
    return {AuthMethod::Custom{std::make_shared<AzureFoundryAuthProvider>(auth, bearer)}};
  };
  const bool token = !auth->credentials().is_api_key();
  AuthMethods out;
  out.chat = method(kind == EndpointKind::Generic || token);
  out.responses = method(token);
  out.management = method(token);
  if (const auto* key = std::get_if<AzureCredentials::ApiKey>(&auth->credentials().value)) {
    out.anthropic = {AuthMethod::ApiKey{"x-api-key", key->key}};
  } else {
    out.anthropic = method(true);
  }
  return out;
}

base::Result<std::shared_ptr<AzureFoundryProvider>> AzureFoundryProvider::create(Options options) {
  const std::string endpoint = without_trailing_slashes(options.endpoint);
  const EndpointKind kind = endpoint_kind(endpoint);
  RequestFunction hook;
  if (options.session_hook) hook = session_id_hook(options.session_hook);
  std::optional<std::string> model;
  std::string prefix = "openai/v1/";
  if (kind == EndpointKind::Generic) {
    model = trimmed_or_none(std::move(options.model));
    if (!model) return base::fail("AZURE_FOUNDRY_MODEL is required for MaaS endpoints");
    prefix = "v1/";
  }
  auto chat_client = NUVEX_TRY(configured_client(endpoint, std::move(options.chat_auth), options.tls, hook));
  auto management = NUVEX_TRY(configured_client(endpoint, std::move(options.management_auth), options.tls, hook));
  auto parts = std::make_unique<Parts>(std::move(management), std::move(options.clock));
  parts->endpoint = endpoint;
  parts->kind = kind;
  parts->api_version = std::move(options.api_version);
  parts->model = std::move(model);
  parts->chat = std::make_unique<OpenAiCompatibleProvider>(kName, std::move(chat_client), prefix, true);
  if (kind != EndpointKind::Generic) {
    auto responses_client = NUVEX_TRY(configured_client(endpoint, std::move(options.responses_auth), options.tls, hook));
    parts->responses = std::make_unique<OpenAiProvider>(OpenAiProviderBuilder(std::move(responses_client))
                                                            .name(kName)
                                                            .base_path("openai/v1/responses")
                                                            .skip_canonical_filtering(true));
    const std::string root = endpoint.substr(0, endpoint.find("/api/projects/"));
    auto anthropic_client =
        NUVEX_TRY(configured_client(root + "/anthropic", std::move(options.anthropic_auth), options.tls, hook));
    anthropic_client = NUVEX_TRY(std::move(anthropic_client).with_header("anthropic-version", "2023-06-01"));
    parts->anthropic =
        std::make_unique<AnthropicProvider>(AnthropicProviderBuilder(std::move(anthropic_client)).name(kName));
  }
  return std::shared_ptr<AzureFoundryProvider>(new AzureFoundryProvider(std::move(parts)));
}

ProviderResult<DeploymentListing> AzureFoundryProvider::fetch_deployments(const base::CancellationToken& token) const {
  return azure_foundry::fetch_deployments(parts_->management, parts_->api_version, token);
}

RouteChoice AzureFoundryProvider::route_for(const ModelConfig& model_config, const base::CancellationToken& token) const {
  std::string request_model = parts_->model.value_or(model_config.model_name);
  std::optional<DeploymentMetadata> deployment;
  if (parts_->kind == EndpointKind::Project) {
    deployment = parts_->cache.deployment_for(
        request_model, true, [this](const base::CancellationToken& bounded) { return fetch_deployments(bounded); },
        token);
  }
  return choose_route(std::move(request_model), deployment, parts_->responses != nullptr);
}

ProviderResult<provider_types::MessageStream> AzureFoundryProvider::stream(
    const ModelConfig& model_config, std::string_view system, const std::vector<conversation::Message>& messages,
    const std::vector<mcp::Tool>& tools, const base::CancellationToken& token) const {
  const RouteChoice choice = route_for(model_config, token);
  ModelConfig routed = model_config;
  routed.model_name = choice.underlying_model;
  routed = std::move(routed).with_canonical_limits(kName);

  ProviderResult<provider_types::MessageStream> inner = std::unexpected(ProviderError::execution_error("no route"));
  switch (choice.route) {
    case FoundryRoute::ChatCompletions: {
      auto body = NUVEX_TRY(parts_->chat->build_request_for_model(routed, choice.request_model,
                                                                  choice.underlying_model, system, messages, tools));
      inner = parts_->chat->stream_payload(routed, std::move(body), token);
      break;
    }
    case FoundryRoute::Responses: {
      auto body = formats::create_responses_request_for_model(routed, choice.request_model, choice.underlying_model,
                                                              system, messages, tools);
      if (!body) return std::unexpected(ProviderError::from_error(body.error()));
      (*body)["stream"] = parts_->responses->supports_streaming();
      inner = parts_->responses->stream_responses_payload(routed, *body, token);
      break;
    }
    case FoundryRoute::AnthropicMessages:
      inner = parts_->anthropic->stream_for_model(routed, choice.request_model, system, messages, tools, token);
      break;
  }
  if (!inner) return std::unexpected(std::move(inner).error());
  return retag_usage_model(std::move(*inner), choice.underlying_model);
}

std::size_t AzureFoundryProvider::get_context_limit(std::string_view model_name,
                                                    std::optional<std::size_t> explicit_limit,
                                                    const base::CancellationToken& token) const {
  if (explicit_limit) return *explicit_limit;
  return provider_types::ContextLimitResolver(kName).resolve(
      model_name, std::nullopt, [&]() -> ProviderResult<std::optional<std::size_t>> {
        auto info = fetch_model_info(model_name, token);
        if (info.context_limit == std::size_t{0}) return std::optional<std::size_t>();
        return info.context_limit;
      });
}

ProviderResult<std::vector<std::string>> AzureFoundryProvider::fetch_supported_models(
    const base::CancellationToken& token) const {
  if (parts_->model) return std::vector<std::string>{*parts_->model};
  if (parts_->kind != EndpointKind::Project) return known_models();
  auto listing = NUVEX_TRY(fetch_deployments(token));
  parts_->cache.replace(listing);
  return std::move(listing.names);
}

ProviderResult<std::vector<ModelInfo>> AzureFoundryProvider::fetch_supported_model_info(
    const base::CancellationToken& token) const {
  std::vector<ModelInfo> out;
  if (parts_->model) {
    out.push_back(model_info_for_deployment(*parts_->model, *parts_->model));
    return out;
  }
  if (parts_->kind != EndpointKind::Project) {
    for (const auto& name : known_models()) out.push_back(model_info_for_deployment(name, name));
    return out;
  }
  auto listing = NUVEX_TRY(fetch_deployments(token));
  parts_->cache.replace(listing);
  for (const auto& name : listing.names) {
    out.push_back(model_info_for_deployment(name, listing.deployments.at(name).model_name));
  }
  return out;
}

ModelInfo AzureFoundryProvider::fetch_model_info(std::string_view model_name,
                                                 const base::CancellationToken& token) const {
  if (parts_->model) return model_info_for_deployment(model_name, *parts_->model);
  if (parts_->kind != EndpointKind::Project) return model_info_for_deployment(model_name, model_name);
  auto deployment = parts_->cache.deployment_for(
      model_name, false, [this](const base::CancellationToken& bounded) { return fetch_deployments(bounded); },
      token);
  return model_info_for_deployment(model_name, deployment ? deployment->model_name : std::string(model_name));
}

ProviderResult<void> AzureFoundryProvider::refresh_credentials(const base::CancellationToken& token) const {
  if (auto refreshed = parts_->management.refresh_credentials(token); !refreshed) {
    return std::unexpected(ProviderError::authentication(refreshed.error().message()));
  }
  return {};
}

provider_types::ProviderMetadata AzureFoundryProvider::metadata() {
  return provider_types::ProviderMetadata(
      kName, kDisplayName, "OpenAI, Anthropic, and partner models deployed through Azure AI Foundry", "Phi-4",
      known_models(), "https://learn.microsoft.com/en-us/azure/ai-foundry/model-inference/overview",
      {
          provider_types::ConfigKey("AZURE_FOUNDRY_ENDPOINT", true, false, std::nullopt, true),
          provider_types::ConfigKey("AZURE_FOUNDRY_API_KEY", false, true, "", true),
          provider_types::ConfigKey("AZURE_FOUNDRY_AD_TOKEN", false, true, ""),
          provider_types::ConfigKey("AZURE_FOUNDRY_MODEL", false, false, std::nullopt, true),
          provider_types::ConfigKey("AZURE_FOUNDRY_API_VERSION", false, false, std::nullopt),
      });
}

provider_types::ProviderMetadata AzureFoundryProviderDef::metadata() { return AzureFoundryProvider::metadata(); }

base::Result<std::shared_ptr<provider_types::Provider>> azure_foundry::from_settings(
    std::optional<provider_types::TlsConfig> tls, AzureCliOptions cli, Clock clock) {
  const auto& config = config::Config::global();
  auto endpoint = config.get_param<std::string>("AZURE_FOUNDRY_ENDPOINT");
  if (!endpoint) return std::unexpected(std::move(endpoint).error().into_error());
  // The key or token goes with every request.
  NUVEX_TRY(require_https_unless_loopback(*endpoint, "AZURE_FOUNDRY_ENDPOINT"));
  std::optional<std::string> api_version;
  if (auto version = config.get_param<std::string>("AZURE_FOUNDRY_API_VERSION")) api_version = std::move(*version);
  std::optional<std::string> model;
  if (auto configured = config.get_param<std::string>("AZURE_FOUNDRY_MODEL")) model = trimmed_or_none(*configured);
  const auto secret = [&](std::string_view key) -> std::optional<std::string> {
    auto value = config.get_secret<std::string>(key);
    if (!value || value->empty()) return std::nullopt;
    return std::move(*value);
  };
  const EndpointKind kind = endpoint_kind(*endpoint);
  const std::string_view resource = kind == EndpointKind::Generic ? kMachineLearningResource : kAzureAiResource;
  auto auth = std::make_shared<const AzureAuth>(
      AzureAuth::create(secret("AZURE_FOUNDRY_API_KEY"), secret("AZURE_FOUNDRY_AD_TOKEN"), std::string(resource), cli));
  auto methods = auth_methods(auth, kind);
  AzureFoundryProvider::Options options{
      .endpoint = std::move(*endpoint),
      .api_version = std::move(api_version),
      .model = std::move(model),
      .chat_auth = std::move(methods.chat),
      .responses_auth = std::move(methods.responses),
      .anthropic_auth = std::move(methods.anthropic),
      .management_auth = std::move(methods.management),
      .tls = std::move(tls),
      .session_hook = session_context::session_id_request_builder(),
      .clock = std::move(clock),
  };
  return NUVEX_TRY(AzureFoundryProvider::create(std::move(options)));
}

base::Result<std::shared_ptr<provider_types::Provider>> AzureFoundryProviderDef::from_env(
    std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig> tls) {
  return from_settings(std::move(tls));
}

azure_foundry::EndpointKind azure_foundry::endpoint_kind(std::string_view endpoint) {
  if (endpoint.find("/api/projects/") != std::string_view::npos) return EndpointKind::Project;
  auto host = endpoint;
  if (auto scheme_end = host.find("://"); scheme_end != std::string_view::npos) host.remove_prefix(scheme_end + 3);
  host = host.substr(0, host.find('/'));
  return host.ends_with(kServicesHostSuffix) ? EndpointKind::FoundryServices : EndpointKind::Generic;
}

}  // namespace nuvex::providers

namespace nuvex::providers {

namespace {


bool azure_foundry_configured() {
  auto endpoint = inventory_identity::text_setting("AZURE_FOUNDRY_ENDPOINT");
  if (!endpoint || base::trim_white_space(*endpoint).empty()) return false;
  using providers::azure_foundry::EndpointKind;
  if (providers::azure_foundry::endpoint_kind(*endpoint) != EndpointKind::Generic) return true;
  auto model = inventory_identity::text_setting("AZURE_FOUNDRY_MODEL");
  return model && !base::trim_white_space(*model).empty();
}

}  // namespace

inventory_identity::InventoryRegistration azure_foundry_inventory() {
  using namespace inventory_identity;
  using namespace inventory_identity::registrations;
  using config::Config;
  auto identity = make_identity_resolver([]() -> base::Result<InventoryIdentityInput> {
    const Config& config = Config::global();
    InventoryIdentityInput input("azure_foundry", "azure_foundry");
    if (auto endpoint = text_setting("AZURE_FOUNDRY_ENDPOINT")) input.with_public("endpoint", *endpoint);
    if (auto version = text_setting("AZURE_FOUNDRY_API_VERSION")) input.with_public("api_version", *version);
    if (auto model = text_setting("AZURE_FOUNDRY_MODEL")) input.with_public("model", *model);
    if (auto key = config_secret_value(config, "AZURE_FOUNDRY_API_KEY")) input.with_secret("api_key", *key);
    if (auto token = config_secret_value(config, "AZURE_FOUNDRY_AD_TOKEN")) input.with_secret("ad_token", *token);
    return input;
  });
  return InventoryRegistration{std::move(identity), make_configured_test(azure_foundry_configured), true};
}

}  // namespace nuvex::providers
