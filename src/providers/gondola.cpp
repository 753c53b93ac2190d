#include "providers/gondola.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "gondola";
constexpr const char* kDefaultHost = "https://api.gondola.ai/v1";
constexpr const char* kGuidesLink = "https://docs.gondola.ai/guides";

}  // namespace

provider_types::ProviderMetadata GondolaProvider::metadata() {
  auto setup = single_api_key_setup(canonical::ProviderSetupGroup::Default);
  setup.docs_url = kGuidesLink;
  return provider_types::ProviderMetadata(
             kName, "Gondola",
             "Pay-per-request inference via Venice AI, settled in USDC. Privacy-preserving with TEE model options.",
             "deepseek-v4-flash",
             {"claude-opus-5", "claude-sonnet-5", "deepseek-v3.2", "deepseek-v4-flash", "deepseek-v4-pro",
              "e2ee-deepseek-v4-flash", "e2ee-qwen3-6-35b-a3b", "kimi-k2-5", "kimi-k3", "llama-3.3-70b",
              "qwen3-235b-a22b-instruct-2507"},
             kGuidesLink,
             {
                 provider_types::ConfigKey("GONDOLA_API_KEY", true, true, std::nullopt, true),
                 provider_types::ConfigKey("GONDOLA_HOST", false, false, kDefaultHost),
             })
      .with_setup(std::move(setup));
}

HostedServiceSpec gondola_service() { return {kName, "GONDOLA_API_KEY", "GONDOLA_HOST", kDefaultHost}; }

}  // namespace nuvex::providers
