#include "providers/azure_foundry.hpp"

#include "base/utf8.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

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
