#include "providers/litellm.hpp"

#include "providers/utils.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "litellm";
constexpr const char* kDisplayName = "LiteLLM";

}  // namespace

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
             kName, kDisplayName, "LiteLLM proxy supporting multiple models with automatic prompt caching",
             "gpt-4o-mini", {}, "https://docs.litellm.ai/docs/",
             {
                 provider_types::ConfigKey("LITELLM_API_KEY", true, true, std::nullopt, true),
                 provider_types::ConfigKey("LITELLM_HOST", true, false, "http://localhost:4000", true),
                 provider_types::ConfigKey("LITELLM_BASE_PATH", true, false, "v1/chat/completions"),
                 provider_types::ConfigKey("LITELLM_CUSTOM_HEADERS", false, true, std::nullopt),
                 provider_types::ConfigKey("LITELLM_TIMEOUT", false, false, "600"),
                 provider_types::ConfigKey("LITELLM_SUPPORTS_STREAMING", false, false, "true"),
             })
      .with_setup(std::move(setup));
}

}  // namespace nuvex::providers
