#include "providers/chatgpt_codex.hpp"

#include "providers/inventory_identity/registrations.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "chatgpt_codex";
constexpr const char* kDisplayName = "ChatGPT Codex";

std::filesystem::path token_file() { return config_file("chatgpt_codex/tokens.json"); }

}  // namespace

provider_types::ProviderMetadata ChatGptCodexProvider::metadata() {
  canonical::ProviderSetupMetadata setup{
      .setup_method = canonical::ProviderSetupMethod::OauthDeviceCode,
      .docs_url = "https://chatgpt.com",
      .native_connect_query = "ChatGPT Codex",
      .setup_capabilities = {.auth = true},
  };
  return provider_types::ProviderMetadata(
             kName, kDisplayName, "Use your ChatGPT Plus/Pro subscription for GPT-5 Codex models via OAuth", "gpt-5.5",
             {"gpt-5.6-sol", "gpt-5.6-terra", "gpt-5.6-luna", "gpt-5.6", "gpt-5.5", "gpt-5.4"},
             "https://openai.com/chatgpt/overview/",
             {provider_types::ConfigKey::new_oauth("CHATGPT_CODEX_TOKEN", true, true, std::nullopt)})
      .with_setup(std::move(setup));
}

base::Result<void> ChatGptCodexProvider::cleanup() {
  (void)remove_file_if_present(token_file());
  return {};
}

bool chatgpt_codex::has_cached_token() {
  auto record = read_json_object(token_file());
  return record && is_text_member(*record, "access_token") && is_text_member(*record, "refresh_token") &&
         is_optional_text_member(*record, "id_token") && is_timestamp_member(*record, "expires_at") &&
         is_optional_text_member(*record, "account_id");
}

}  // namespace nuvex::providers

namespace nuvex::providers {

inventory_identity::InventoryRegistration chatgpt_codex_inventory() {
  using namespace inventory_identity;
  using namespace inventory_identity::registrations;
  using config::Config;
  return with_default_identity(make_configured_test(providers::chatgpt_codex::has_cached_token), false);
}

}  // namespace nuvex::providers
