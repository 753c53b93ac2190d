#include "providers/azure_openai.hpp"

#include "providers/utils.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "azure_openai";
constexpr const char* kDisplayName = "Azure OpenAI";

}  // namespace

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

}  // namespace nuvex::providers
