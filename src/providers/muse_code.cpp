#include "providers/muse_code.hpp"

#include <string>

#include "provider_types/formats/anthropic_options.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/hosted.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

#ifndef NUVEX_MUSE_CODE_CLIENT_ID
#define NUVEX_MUSE_CODE_CLIENT_ID ""
#endif

namespace nuvex::providers {

namespace {

using provider_types::ProviderError;
using provider_types::ProviderResult;
namespace md = muse_code_def;

constexpr const char* kName = "muse_code";
constexpr const char* kDisplayName = "Meta Muse Code";
constexpr const char* kDocLink = "https://developers.meta.com/docs/muse-code/subscriptions";
constexpr const char* kKnownModels[] = {"muse-spark-1.3", "muse-spark-1.2", "muse-spark-1.1",
                                        "muse-spark-1.2-contributor", "muse-spark-1.3-contributor"};

std::vector<provider_types::ModelInfo> known_models() {
  std::vector<provider_types::ModelInfo> models;
  for (const char* model : kKnownModels) models.push_back(provider_types::model_info_for_provider_model(kName, model));
  return models;
}

}  // namespace

provider_types::ProviderMetadata MuseCodeProviderDef::metadata() {
  canonical::ProviderSetupMetadata setup{
      .setup_method = canonical::ProviderSetupMethod::OauthDeviceCode,
      .docs_url = kDocLink,
      .native_connect_query = "Meta Muse Code",
      .setup_capabilities = {.auth = true},
  };
  const std::string client_id = NUVEX_MUSE_CODE_CLIENT_ID;
  return provider_types::ProviderMetadata::with_models(
             kName, kDisplayName, "Muse Spark models from a Meta Muse Code subscription", "muse-spark-1.3",
             known_models(), kDocLink,
             {
                 provider_types::ConfigKey::new_oauth_device_code("MUSE_CODE_TOKEN", true, true, std::nullopt),
                 provider_types::ConfigKey("MUSE_CODE_HOST", false, false, "https://api.muse.meta.com"),
                 provider_types::ConfigKey("MUSE_CODE_AUTH_HOST", false, false, "https://auth.meta.com"),
                 provider_types::ConfigKey("MUSE_CODE_CLIENT_ID", false, false,
                                           client_id.empty() ? std::nullopt : std::optional(client_id)),
             })
      .with_setup_steps({"Run `nuvex configure` and select 'Meta Muse Code'",
                         "A browser window will open — sign in to Meta and confirm the displayed code",
                         "Once authorized, Nuvex will save your token automatically"})
      .with_setup(std::move(setup));
}

base::Result<std::shared_ptr<provider_types::Provider>> MuseCodeProviderDef::from_env(
    std::vector<config::ExtensionConfig>, std::optional<provider_types::TlsConfig> tls) {
  auto settings = NUVEX_TRY(md::MuseSettings::from_config());
  auto http = NUVEX_TRY(ApiClient::http_client(tls));
  const std::string host = settings.host;
  auto auth = std::make_shared<const md::MuseCodeAuth>(std::move(settings), std::move(http));
  auto client = NUVEX_TRY(ApiClient::with_timeout_and_tls(
      host, {AuthMethod::Custom{std::make_shared<md::SharedAuthProvider>(auth)}}, kDefaultApiTimeout, std::move(tls)));
  client = std::move(client).with_request_builder(session_id_hook(session_context::session_id_request_builder()));
  client = NUVEX_TRY(std::move(client).with_header("anthropic-version", "2023-06-01"));
  formats::anthropic::AnthropicFormatOptions options;
  options.preserve_thinking_context = true;
  options.preserve_unsigned_thinking = true;
  auto inner = std::make_unique<AnthropicProvider>(AnthropicProviderBuilder(std::move(client))
                                                       .name(kName)
                                                       .custom_models(known_models())
                                                       .format_options(std::move(options)));
  return std::make_shared<MuseCodeProvider>(std::move(inner), std::move(auth));
}

base::Result<void> MuseCodeProvider::cleanup() {
  std::lock_guard lock(md::global_muse_refresh_mutex());
  return md::TokenCache().clear();
}

ProviderResult<provider_types::MessageStream> MuseCodeProvider::stream(
    const provider_types::ModelConfig& model_config, std::string_view system,
    const std::vector<conversation::Message>& messages, const std::vector<mcp::Tool>& tools,
    const base::CancellationToken& token) const {
  NUVEX_TRY(auth_->get_valid_token(token));
  return inner_->stream(model_config, system, messages, tools, token);
}

ProviderResult<std::vector<std::string>> MuseCodeProvider::fetch_supported_models(
    const base::CancellationToken& token) const {
  NUVEX_TRY(auth_->get_valid_token(token));
  return inner_->fetch_supported_models(token);
}

ProviderResult<void> MuseCodeProvider::configure_oauth(const base::CancellationToken& token) const {
  // The old file stays until the new credential replaces it, so a sign-in
  // that fails or is killed leaves the user signed in as before.
  const std::uint64_t generation = md::muse_token_generation().load();
  auto signed_in = auth_->device_flow_login(token);
  if (!signed_in)
    return std::unexpected(ProviderError::authentication("OAuth flow failed: " + signed_in.error().full_message()));
  return auth_->save_unless_cleaned(*signed_in, generation);
}

}  // namespace nuvex::providers

namespace nuvex::providers {

inventory_identity::InventoryRegistration muse_code_inventory() {
  using namespace inventory_identity;
  using namespace inventory_identity::registrations;
  using config::Config;
  return with_default_identity(make_configured_test(providers::muse_code_def::has_configured_token), true);
}

}  // namespace nuvex::providers
