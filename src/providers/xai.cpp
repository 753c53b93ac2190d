#include "providers/xai.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "xai";
constexpr const char* kDefaultHost = "https://api.x.ai/v1";
constexpr const char* kDocLink = "https://docs.x.ai/docs/overview";

}  // namespace

provider_types::ProviderMetadata XaiProvider::metadata() {
  return provider_types::ProviderMetadata::with_models(
             kName, "xAI", "Grok models from xAI, including reasoning and multimodal capabilities", "grok-4.5",
             provider_types::known_models_from_registry(kName), kDocLink,
             {
                 provider_types::ConfigKey("XAI_API_KEY", true, true, std::nullopt, true),
                 provider_types::ConfigKey("XAI_HOST", false, false, kDefaultHost),
             })
      .with_setup(single_api_key_setup(canonical::ProviderSetupGroup::Additional));
}

HostedServiceSpec xai_service() { return {kName, "XAI_API_KEY", "XAI_HOST", kDefaultHost}; }

}  // namespace nuvex::providers
