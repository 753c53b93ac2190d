#include "providers/xai_oauth.hpp"

#include "providers/inventory_identity/registrations.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "xai_oauth";
constexpr const char* kDisplayName = "xAI (SuperGrok Subscription)";
constexpr const char* kGrokPage = "https://x.ai/grok";
// The same default as the API-key xAI provider's XAI_HOST.
constexpr const char* kApiBase = "https://api.x.ai/v1";

std::filesystem::path token_file() { return config_file("xai_oauth/tokens.json"); }

}  // namespace

provider_types::ProviderMetadata XaiOAuthProvider::metadata() {
  canonical::ProviderSetupMetadata setup{
      .setup_method = canonical::ProviderSetupMethod::OauthBrowser,
      .docs_url = kGrokPage,
      .native_connect_query = "xAI Grok",
      .setup_capabilities = {.auth = true},
  };
  return provider_types::ProviderMetadata::with_models(
             kName, kDisplayName,
             "Use your xAI SuperGrok subscription via OAuth instead of an API key. Falls back to a device-code flow "
             "on headless / remote machines.",
             "grok-4.5", provider_types::known_models_from_registry("xai"), kGrokPage,
             {
                 provider_types::ConfigKey::new_oauth("XAI_OAUTH_TOKEN", true, true, std::nullopt),
                 provider_types::ConfigKey("XAI_HOST", false, false, kApiBase),
             })
      .with_setup(std::move(setup));
}

base::Result<void> XaiOAuthProvider::cleanup() {
  (void)remove_file_if_present(token_file());
  return {};
}

bool xai_oauth::has_cached_token() {
  auto record = read_json_object(token_file());
  return record && is_text_member(*record, "access_token") && is_text_member(*record, "refresh_token") &&
         is_optional_text_member(*record, "id_token") && is_timestamp_member(*record, "expires_at");
}

}  // namespace nuvex::providers

namespace nuvex::providers {

inventory_identity::InventoryRegistration xai_oauth_inventory() {
  using namespace inventory_identity;
  using namespace inventory_identity::registrations;
  using config::Config;
  return with_default_identity(make_configured_test(providers::xai_oauth::has_cached_token), true);
}

}  // namespace nuvex::providers
