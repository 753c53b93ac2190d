#include "providers/kimi_code.hpp"

#include "providers/inventory_identity/registrations.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

namespace {

constexpr const char* kName = "kimi_code";
constexpr const char* kDisplayName = "Kimi Code";

std::filesystem::path token_file() { return config_file("kimicode/token.json"); }

}  // namespace

provider_types::ProviderMetadata KimiCodeProvider::metadata() {
  return provider_types::ProviderMetadata(
             kName, kDisplayName, "Kimi Code AI models optimized for coding tasks", "kimi-for-coding",
             {"kimi-for-coding", "kimi-for-coding-highspeed", "k3", "k3-256k"}, "https://www.kimi.com/coding/docs/",
             {provider_types::ConfigKey::new_oauth_device_code("KIMI_CODE_TOKEN", true, true, std::nullopt)})
      .with_setup_steps({"Run `nuvex configure` and select 'Kimi Code'",
                         "A browser window will open — log in to kimi.com and enter the displayed code",
                         "Once authorized, Nuvex will save your token automatically"});
}

base::Result<void> KimiCodeProvider::cleanup() { return remove_file_if_present(token_file()); }

bool kimicode::has_configured_token() {
  auto record = read_json_object(token_file());
  return record && is_text_member(*record, "access_token") && is_text_member(*record, "refresh_token") &&
         is_timestamp_member(*record, "expires_at");
}

}  // namespace nuvex::providers

namespace nuvex::providers {

inventory_identity::InventoryRegistration kimi_code_inventory() {
  using namespace inventory_identity;
  using namespace inventory_identity::registrations;
  using config::Config;
  return with_default_identity(make_configured_test(providers::kimicode::has_configured_token), true);
}

}  // namespace nuvex::providers
