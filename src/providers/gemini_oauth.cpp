#include "providers/gemini_oauth.hpp"

#include "providers/inventory_identity/registrations.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "gemini_oauth";
constexpr const char* kDisplayName = "Gemini";

std::filesystem::path token_file() { return config_file("gemini_oauth/tokens.json"); }

}  // namespace

provider_types::ProviderMetadata GeminiOAuthProvider::metadata() {
  return provider_types::ProviderMetadata(
      kName, kDisplayName,
      "[Deprecated: use the Google provider with a Gemini API key or Vertex AI instead] Sign in with your Google "
      "account to use Gemini models — no API key needed",
      "gemini-3-flash-preview",
      {"gemini-3-pro-preview", "gemini-3-flash-preview", "gemini-2.5-pro", "gemini-2.5-flash", "gemini-2.5-flash-lite",
       "gemini-2.0-flash", "gemini-2.0-flash-lite"},
      "https://ai.google.dev/gemini-api/docs/models",
      {provider_types::ConfigKey::new_oauth("GEMINI_OAUTH_TOKEN", true, true, std::nullopt)});
}

base::Result<void> GeminiOAuthProvider::cleanup() {
  (void)remove_file_if_present(token_file());
  return {};
}

bool gemini_oauth::has_cached_token() {
  // The login is stored together with the Code Assist project it set up.
  auto record = read_json_object(token_file());
  if (!record || !is_text_member(*record, "project_id")) return false;
  auto token = record->find("token");
  return token != record->end() && token->is_object() && is_text_member(*token, "access_token") &&
         is_text_member(*token, "refresh_token") && is_timestamp_member(*token, "expires_at");
}

}  // namespace nuvex::providers

namespace nuvex::providers {

inventory_identity::InventoryRegistration gemini_oauth_inventory() {
  using namespace inventory_identity;
  using namespace inventory_identity::registrations;
  using config::Config;
  return with_default_identity(make_configured_test(providers::gemini_oauth::has_cached_token), false);
}

}  // namespace nuvex::providers
