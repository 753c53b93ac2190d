#include "core/providers/azure_foundry.hpp"

#include "core/providers/utils.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "azure_foundry";
constexpr const char* kDisplayName = "Azure AI Foundry";
constexpr std::string_view kServicesHostSuffix = ".services.ai.azure.com";

}  // namespace

provider_types::ProviderMetadata AzureFoundryProviderDef::metadata() {
  return provider_types::ProviderMetadata(
      kName, kDisplayName, "OpenAI, Anthropic, and partner models deployed through Azure AI Foundry", "Phi-4",
      {"Phi-4", "Phi-4-mini", "Meta-Llama-3.3-70B-Instruct", "Mistral-large-2411", "Cohere-command-r-plus-08-2024",
       "AI21-Jamba-1.5-Large", "DeepSeek-R1", "DeepSeek-V3", "glm-4.7", "Kimi-K2-Instruct", "claude-sonnet-4-6",
       "claude-opus-4-6", "gpt-5", "o3"},
      "https://learn.microsoft.com/en-us/azure/ai-foundry/model-inference/overview",
      {
          provider_types::ConfigKey("AZURE_FOUNDRY_ENDPOINT", true, false, std::nullopt, true),
          provider_types::ConfigKey("AZURE_FOUNDRY_API_KEY", false, true, "", true),
          provider_types::ConfigKey("AZURE_FOUNDRY_AD_TOKEN", false, true, ""),
          provider_types::ConfigKey("AZURE_FOUNDRY_MODEL", false, false, std::nullopt, true),
          provider_types::ConfigKey("AZURE_FOUNDRY_API_VERSION", false, false, std::nullopt),
      });
}

azure_foundry::EndpointKind azure_foundry::endpoint_kind(std::string_view endpoint) {
  if (endpoint.find("/api/projects/") != std::string_view::npos) return EndpointKind::Project;
  auto host = endpoint;
  if (auto scheme_end = host.find("://"); scheme_end != std::string_view::npos) host.remove_prefix(scheme_end + 3);
  host = host.substr(0, host.find('/'));
  return host.ends_with(kServicesHostSuffix) ? EndpointKind::FoundryServices : EndpointKind::Generic;
}

}  // namespace nuvex::providers
