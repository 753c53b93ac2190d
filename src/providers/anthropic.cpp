#include "providers/anthropic.hpp"

#include <map>

#include "providers/inventory_identity/registrations.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "anthropic";
constexpr const char* kDisplayName = "Anthropic";
constexpr const char* kKeysPage = "https://console.anthropic.com/settings/keys";
constexpr const char* kModelsPage = "https://docs.anthropic.com/en/docs/about-claude/models";

}  // namespace

provider_types::ProviderMetadata AnthropicProvider::metadata() {
  return provider_types::ProviderMetadata::with_models(
             kName, kDisplayName, "Claude and other models from Anthropic", "claude-sonnet-4-5",
             provider_types::known_models_from_registry(kName), kModelsPage,
             {
                 provider_types::ConfigKey("ANTHROPIC_API_KEY", true, true, std::nullopt, true),
                 provider_types::ConfigKey("ANTHROPIC_HOST", true, false, "https://api.anthropic.com"),
             })
      .with_setup_steps({std::string("Go to ") + kKeysPage, "Click 'Create Key'", "Copy the key and paste it above"});
}

provider_types::ProviderMetadata AnthropicProviderDef::metadata() {
  canonical::ProviderSetupMetadata setup{.setup_method = canonical::ProviderSetupMethod::SingleApiKey, .docs_url = kKeysPage};
  return AnthropicProvider::metadata().with_setup(std::move(setup));
}

AnthropicProvider AnthropicProviderBuilder::build() && { return AnthropicProvider(std::move(*this)); }

AnthropicProvider::AnthropicProvider(AnthropicProviderBuilder b)
    : api_client_(std::move(b.api_client_)),
      name_(std::move(b.name_)),
      custom_models_(std::move(b.custom_models_)),
      format_options_(std::move(b.format_options_)),
      supports_streaming_(b.supports_streaming_),
      skip_canonical_filtering_(b.skip_canonical_filtering_),
      dynamic_models_(b.dynamic_models_) {}

}  // namespace nuvex::providers

namespace nuvex::providers {

namespace {

constexpr const char* kAnthropicDefaultHost = "https://api.anthropic.com";

}  // namespace

inventory_identity::InventoryRegistration anthropic_inventory() {
  using namespace inventory_identity;
  using namespace inventory_identity::registrations;
  using config::Config;
  auto identity = make_identity_resolver([]() -> base::Result<InventoryIdentityInput> {
    const Config& config = Config::global();
    InventoryIdentityInput input("anthropic", "anthropic");
    input.with_public("host", text_setting_or("ANTHROPIC_HOST", kAnthropicDefaultHost));
    if (auto key = config_secret_value(config, "ANTHROPIC_API_KEY")) input.with_secret("api_key", *key);
    if (auto headers = config.get_secret<std::map<std::string, std::string>>("ANTHROPIC_CUSTOM_HEADERS"))
      input.with_secret("headers", NUVEX_TRY(serialize_string_map(*headers)));
    return input;
  });
  return InventoryRegistration{std::move(identity), nullptr, true};
}

}  // namespace nuvex::providers
