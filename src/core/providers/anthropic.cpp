#include "core/providers/anthropic.hpp"

#include "core/providers/utils.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "anthropic";
constexpr const char* kDisplayName = "Anthropic";
constexpr const char* kKeysPage = "https://console.anthropic.com/settings/keys";
constexpr const char* kModelsPage = "https://docs.anthropic.com/en/docs/about-claude/models";

}  // namespace

provider_types::ProviderMetadata AnthropicProviderDef::metadata() {
  SetupDescription setup{.setup_method = "single_api_key", .docs_url = kKeysPage};
  return provider_types::ProviderMetadata::with_models(
             kName, kDisplayName, "Claude and other models from Anthropic", "claude-sonnet-4-5",
             provider_types::known_models_from_registry(kName), kModelsPage,
             {
                 provider_types::ConfigKey("ANTHROPIC_API_KEY", true, true, std::nullopt, true),
                 provider_types::ConfigKey("ANTHROPIC_HOST", true, false, "https://api.anthropic.com"),
             })
      .with_setup_steps({std::string("Go to ") + kKeysPage, "Click 'Create Key'", "Copy the key and paste it above"})
      .with_setup(setup.build());
}

}  // namespace nuvex::providers
