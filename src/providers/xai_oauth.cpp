#include "providers/xai_oauth.hpp"

#include <utility>

#include "provider_types/session_context/session_context.hpp"
#include "providers/hosted.hpp"
#include "providers/host_rule.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

namespace {

using provider_types::ProviderError;
using provider_types::ProviderResult;

constexpr const char* kName = "xai_oauth";
constexpr const char* kGrokPage = "https://x.ai/grok";
// The same default as the API-key xAI provider's XAI_HOST.
constexpr const char* kApiBase = "https://api.x.ai/v1";

}  // namespace

base::Result<std::string> xai_oauth::api_base() {
  // An unreadable value counts as unset, as for the API-key provider.
  auto host = config::Config::global().get_param<std::string>("XAI_HOST");
  std::string out = host && !host->empty() ? std::move(*host) : std::string(kApiBase);
  // The subscription's bearer goes to this host.
  NUVEX_TRY(require_https_unless_loopback(out, "XAI_HOST"));
  return out;
}

provider_types::ProviderMetadata XaiOAuthProvider::metadata() {
  canonical::ProviderSetupMetadata setup{
      .setup_method = canonical::ProviderSetupMethod::OauthBrowser,
      .docs_url = kGrokPage,
      .native_connect_query = "xAI Grok",
      .setup_capabilities = {.auth = true},
  };
  return provider_types::ProviderMetadata::with_models(
             kName, xai_oauth::kDisplayName,
             "Use your xAI SuperGrok subscription via OAuth instead of an API key. Falls back to a device-code flow "
             "on headless / remote machines.",
             "grok-4.5", provider_types::known_models_from_registry("xai"), kGrokPage,
             {
                 provider_types::ConfigKey::new_oauth("XAI_OAUTH_TOKEN", true, true, std::nullopt),
                 provider_types::ConfigKey("XAI_HOST", false, false, kApiBase),
             })
      .with_setup(std::move(setup));
}

base::Result<std::shared_ptr<provider_types::Provider>> XaiOAuthProvider::from_env(
    std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig> tls) {
  auto base = NUVEX_TRY(xai_oauth::api_base());
  auto auth = std::make_shared<const xai_oauth::XaiOAuthAuthProvider>(xai_oauth::TokenCache::create());
  auto client = NUVEX_TRY(ApiClient::new_with_tls(
      std::move(base), {AuthMethod::Custom{std::make_shared<xai_oauth::SharedAuthProvider>(auth)}}, std::move(tls)));
  client = std::move(client).with_request_builder(session_id_hook(session_context::session_id_request_builder()));
  return std::make_shared<XaiOAuthProvider>(std::move(client), std::move(auth));
}

base::Result<void> XaiOAuthProvider::cleanup() {
  xai_oauth::TokenCache(config_file(xai_oauth::kTokenFile)).clear();
  return {};
}

ProviderResult<provider_types::MessageStream> XaiOAuthProvider::stream(
    const provider_types::ModelConfig& model_config, std::string_view system,
    const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
    const base::CancellationToken& token) const {
  if (auto usable = auth_->get_valid_token(token); !usable) return std::unexpected(std::move(usable).error());
  return inner_.stream(model_config, system, messages, tools, token);
}

ProviderResult<std::vector<std::string>> XaiOAuthProvider::fetch_supported_models(
    const base::CancellationToken& token) const {
  if (auto usable = auth_->get_valid_token(token); !usable) return std::unexpected(std::move(usable).error());
  return inner_.fetch_supported_models(token);
}

ProviderResult<void> XaiOAuthProvider::configure_oauth(const base::CancellationToken& token) const {
  return xai_oauth::configure_oauth(auth_->token_cache(), {}, token);
}

bool xai_oauth::has_cached_token() { return TokenCache(config_file(kTokenFile)).load().has_value(); }

inventory_identity::InventoryRegistration xai_oauth_inventory() {
  using namespace inventory_identity;
  using namespace inventory_identity::registrations;
  return with_default_identity(make_configured_test(providers::xai_oauth::has_cached_token), true);
}

}  // namespace nuvex::providers
