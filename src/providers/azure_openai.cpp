#include "providers/azure_openai.hpp"

#include "net/form_query.hpp"
#include "providers/hosted.hpp"
#include "providers/host_rule.hpp"
#include "providers/openai_compatible.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "azure_openai";
constexpr const char* kDisplayName = "Azure OpenAI";
constexpr const char* kDefaultApiVersion = "2024-10-21";

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

std::optional<std::string> non_empty_secret(const config::Config& config, std::string_view key) {
  auto value = config.get_secret<std::string>(key);
  if (!value || value->empty()) return std::nullopt;
  return std::move(*value);
}

base::Result<std::string> required_setting(const config::Config& config, std::string_view key) {
  auto value = config.get_param<std::string>(key);
  if (!value) return std::unexpected(std::move(value).error().into_error());
  return std::move(*value);
}

}  // namespace

std::optional<std::string> azure_openai::choose_api_version(std::string_view endpoint,
                                                            const std::optional<std::string>& configured) {
  if (configured) return configured;
  if (without_trailing_slashes(endpoint).ends_with("/v1")) return std::nullopt;
  if (endpoint.find("/v1/") != std::string_view::npos) return std::nullopt;
  return std::string(kDefaultApiVersion);
}

base::Result<std::shared_ptr<provider_types::Provider>> azure_openai::create(
    Settings settings, std::optional<provider_types::TlsConfig> tls,
    std::shared_ptr<const session_context::RequestHook> session_hook, AzureCliOptions cli) {
  // The key or token goes with every request.
  NUVEX_TRY(require_https_unless_loopback(settings.endpoint, "AZURE_OPENAI_ENDPOINT"));
  const auto version = choose_api_version(settings.endpoint, settings.api_version);
  auto auth = AzureAuth::create(std::move(settings.api_key), std::move(settings.ad_token),
                                std::string(kCognitiveServicesResource), cli);
  const std::string base_url = std::string(without_trailing_slashes(settings.endpoint)) + "/openai";
  auto client = NUVEX_TRY(ApiClient::with_timeout_and_tls(
      base_url, {AuthMethod::Custom{std::make_shared<AzureAuthProvider>(std::move(auth))}}, kDefaultApiTimeout,
      std::move(tls)));
  if (session_hook) client = std::move(client).with_request_builder(session_id_hook(std::move(session_hook)));
  if (version) client = std::move(client).with_query({{"api-version", *version}});
  // One path segment whatever the name holds, so the keyed request stays on
  // this deployment.
  std::string prefix = "deployments/" + net::percent_encode(settings.deployment) + "/";
  return std::make_shared<OpenAiCompatibleProvider>(kName, std::move(client), std::move(prefix), true);
}

provider_types::ProviderMetadata AzureProvider::metadata() {
  canonical::ProviderSetupMetadata setup{
      .setup_method = canonical::ProviderSetupMethod::ConfigFields,
      .group = canonical::ProviderSetupGroup::Additional,
      .field_overrides =
          {
              {"AZURE_OPENAI_ENDPOINT", "Endpoint", "https://your-resource.openai.azure.com/"},
              {"AZURE_OPENAI_DEPLOYMENT_NAME", "Deployment", "gpt-4o"},
              {"AZURE_OPENAI_API_KEY", "API Key", "Paste your API key"},
              {"AZURE_OPENAI_AD_TOKEN", "Entra ID Token", "Optional: short-lived Microsoft Entra access token"},
          },
  };
  return provider_types::ProviderMetadata(
             kName, kDisplayName,
             "Models through Azure OpenAI Service (supports API key, Entra ID bearer token, and Azure credential "
             "chain)",
             "gpt-4o", {"gpt-4o", "gpt-4o-mini", "gpt-4"},
             "https://learn.microsoft.com/en-us/azure/ai-services/openai/concepts/models",
             {
                 provider_types::ConfigKey("AZURE_OPENAI_ENDPOINT", true, false, std::nullopt, true),
                 provider_types::ConfigKey("AZURE_OPENAI_DEPLOYMENT_NAME", true, false, std::nullopt, true),
                 provider_types::ConfigKey("AZURE_OPENAI_API_VERSION", false, false, std::nullopt),
                 provider_types::ConfigKey("AZURE_OPENAI_API_KEY", false, true, "", true),
                 provider_types::ConfigKey("AZURE_OPENAI_AD_TOKEN", false, true, "", true),
             })
      .with_setup(std::move(setup));
}

base::Result<std::shared_ptr<provider_types::Provider>> AzureProvider::from_env(
    std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig> tls) {
  const auto& config = config::Config::global();
  azure_openai::Settings settings;
  settings.endpoint = NUVEX_TRY(required_setting(config, "AZURE_OPENAI_ENDPOINT"));
  settings.deployment = NUVEX_TRY(required_setting(config, "AZURE_OPENAI_DEPLOYMENT_NAME"));
  if (auto version = config.get_param<std::string>("AZURE_OPENAI_API_VERSION")) settings.api_version = *version;
  settings.api_key = non_empty_secret(config, "AZURE_OPENAI_API_KEY");
  settings.ad_token = non_empty_secret(config, "AZURE_OPENAI_AD_TOKEN");
  return azure_openai::create(std::move(settings), std::move(tls), session_context::session_id_request_builder());
}

}  // namespace nuvex::providers
