// GoogleProvider's descriptor, construction and model listing, and what the
// inventory needs of the kind.

#include "providers/google.hpp"

#include <chrono>
#include <utility>

#include "providers/google_models.hpp"
#include "providers/http_status.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

namespace {

using provider_types::ProviderError;
using provider_types::ProviderResult;

constexpr const char* kName = "google";
constexpr const char* kDisplayName = "Google Gemini (API Key)";
constexpr const char* kKeyHeader = "x-goog-api-key";
constexpr std::chrono::seconds kRequestTimeout{600};

}  // namespace

provider_types::ProviderMetadata GoogleProvider::metadata() {
  return provider_types::ProviderMetadata::with_models(
             kName, kDisplayName, "Gemini models from Google AI", "gemini-2.5-pro",
             provider_types::known_models_from_registry(kName), "https://ai.google.dev/gemini-api/docs/models",
             {
                 provider_types::ConfigKey("GOOGLE_API_KEY", true, true, std::nullopt, true),
                 provider_types::ConfigKey("GOOGLE_HOST", false, false, kGoogleDefaultHost),
             })
      .with_setup_steps({"Go to https://aistudio.google.com and sign in with your Google account",
                         "Click 'Get API key' on the left sidebar", "Create a new API key or select an existing one",
                         "Copy the key and paste it above"});
}

provider_types::ProviderMetadata GoogleProviderDef::metadata() {
  canonical::ProviderSetupMetadata setup{.setup_method = canonical::ProviderSetupMethod::SingleApiKey,
                                         .docs_url = "https://aistudio.google.com/app/apikey"};
  return GoogleProvider::metadata().with_setup(std::move(setup));
}

GoogleProvider::GoogleProvider(ApiClient api_client, std::optional<std::int32_t> thinking_budget)
    : api_client_(std::move(api_client)), thinking_budget_(thinking_budget) {}

base::Result<std::shared_ptr<GoogleProvider>> GoogleProvider::create(
    std::string host, std::string api_key, std::optional<provider_types::TlsConfig> tls,
    std::shared_ptr<const session_context::RequestHook> hook, std::optional<std::int32_t> thinking_budget) {
  AuthMethod auth{AuthMethod::ApiKey{kKeyHeader, std::move(api_key)}};
  auto client =
      NUVEX_TRY(ApiClient::with_timeout_and_tls(std::move(host), std::move(auth), kRequestTimeout, std::move(tls)));
  client = NUVEX_TRY(std::move(client).with_header("Content-Type", "application/json"));
  if (hook) client = std::move(client).with_request_builder(session_id_hook(std::move(hook)));
  return std::make_shared<GoogleProvider>(std::move(client), thinking_budget);
}

ProviderResult<std::vector<std::string>> GoogleProvider::fetch_supported_models(
    const base::CancellationToken& token) const {
  // One attempt and no log entry: a listing is asked for again by whoever
  // refreshes it.
  auto sent = api_client_.request("v1beta/models").response_get(token);
  if (!sent) return std::unexpected(ProviderError::from_error(sent.error()));
  const int status = sent->status;
  std::string url = sent->url;
  std::optional<std::string> content_type;
  if (auto named = sent->header("Content-Type")) content_type.emplace(*named);
  auto body = read_response_body_with_limit(std::move(*sent), kDefaultBodyLimit, token);
  return google_models_from_reply(status, content_type, body, url);
}

}  // namespace nuvex::providers

namespace nuvex::providers {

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
