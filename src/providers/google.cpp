#include "providers/google.hpp"

#include "providers/inventory_identity/registrations.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "google";
constexpr const char* kDisplayName = "Google Gemini (API Key)";

}  // namespace

provider_types::ProviderMetadata GoogleProviderDef::metadata() {
  canonical::ProviderSetupMetadata setup{.setup_method = canonical::ProviderSetupMethod::SingleApiKey, .docs_url = "https://aistudio.google.com/app/apikey"};
  return provider_types::ProviderMetadata::with_models(
             kName, kDisplayName, "Gemini models from Google AI", "gemini-2.5-pro",
             provider_types::known_models_from_registry(kName), "https://ai.google.dev/gemini-api/docs/models",
             {
                 provider_types::ConfigKey("GOOGLE_API_KEY", true, true, std::nullopt, true),
                 provider_types::ConfigKey("GOOGLE_HOST", false, false, "https://generativelanguage.googleapis.com"),
             })
      .with_setup_steps({"Go to https://aistudio.google.com and sign in with your Google account",
                         "Click 'Get API key' on the left sidebar", "Create a new API key or select an existing one",
                         "Copy the key and paste it above"})
      .with_setup(std::move(setup));
}

}  // namespace nuvex::providers

namespace nuvex::providers {

namespace {

constexpr const char* kGoogleDefaultHost = "https://generativelanguage.googleapis.com";

}  // namespace

inventory_identity::InventoryRegistration google_inventory() {
  using namespace inventory_identity;
  using namespace inventory_identity::registrations;
  using config::Config;
  auto identity = make_identity_resolver([]() -> base::Result<InventoryIdentityInput> {
    InventoryIdentityInput input("google", "google");
    input.with_public("host", text_setting_or("GOOGLE_HOST", kGoogleDefaultHost));
    if (auto key = config_secret_value(Config::global(), "GOOGLE_API_KEY")) input.with_secret("api_key", *key);
    return input;
  });
  return InventoryRegistration{std::move(identity), nullptr, true};
}

}  // namespace nuvex::providers
