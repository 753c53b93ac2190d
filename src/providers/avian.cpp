#include "providers/avian.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "avian";
constexpr const char* kDefaultHost = "https://api.avian.io/v1";

}  // namespace

provider_types::ProviderMetadata AvianProvider::metadata() {
  return provider_types::ProviderMetadata(
      kName, "Avian", "Cost-effective inference API with DeepSeek, Kimi, GLM, and MiniMax models",
      "deepseek/deepseek-v3.2",
      {"deepseek/deepseek-v3.2", "moonshotai/kimi-k2.5", "z-ai/glm-5", "minimax/minimax-m2.5"},
      "https://avian.io/docs",
      {
          provider_types::ConfigKey("AVIAN_API_KEY", true, true, std::nullopt, true),
          provider_types::ConfigKey("AVIAN_HOST", false, false, kDefaultHost),
      });
}

HostedServiceSpec avian_service() { return {kName, "AVIAN_API_KEY", "AVIAN_HOST", kDefaultHost}; }

}  // namespace nuvex::providers
