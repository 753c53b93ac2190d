#include "providers/muse_code.hpp"

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "platform/keyring.hpp"
#include "providers/inventory_identity/registrations.hpp"
#include "providers/utils.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

namespace fs = std::filesystem;
using base::Json;

namespace {

constexpr const char* kName = "muse_code";
constexpr const char* kDisplayName = "Meta Muse Code";
constexpr const char* kDocLink = "https://developers.meta.com/docs/muse-code/subscriptions";
// The keychain item the muse tool keeps its credential in (account "meta").
constexpr const char* kMuseKeychainService = "com.meta.muse";
// The vendor's public client id of the device login is not known to this
// build; MUSE_CODE_CLIENT_ID supplies it.
constexpr const char* kClientId = "0000000000000000";

fs::path token_file() { return config_file("muse_code/token.json"); }

bool optional_text(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() || it->is_string();
}

std::string text_or_empty(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool own_token_present() {
  auto record = read_json_object(token_file());
  return record && is_text_member(*record, "access_token") && is_timestamp_member(*record, "expires_at") &&
         optional_text(*record, "refresh_token") && optional_text(*record, "api_key");
}

std::optional<std::string> env_text(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::optional<std::string>(value) : std::nullopt;
}

bool keychain_credential_present() {
  auto item = platform::keyring_backend()->open(kMuseKeychainService, "meta");
  if (!item) return false;
  auto password = (*item)->get_password();
  if (!password) return false;
  auto stored = base::parse_json(*password);
  return stored && stored->is_object() && optional_text(*stored, "api_key") && optional_text(*stored, "access_token") &&
         !text_or_empty(*stored, "api_key").empty();
}

fs::path muse_auth_file() {
  if (auto path = env_text("MUSE_AUTH_PATH"); path && !path->empty()) return *path;
  if (auto xdg = env_text("XDG_CONFIG_HOME"); xdg && !xdg->empty()) return fs::path(*xdg) / "muse/auth.json";
  return fs::path(env_text("HOME").value_or(".")) / ".config/muse/auth.json";
}

bool auth_file_credential_present() {
  auto file = read_json_object(muse_auth_file());
  if (!file) return false;
  auto providers = file->find("providers");
  if (providers == file->end() || !providers->is_object()) return false;
  auto meta = providers->find("meta");
  if (meta == providers->end() || !meta->is_object()) return false;
  if (!is_text_member(*meta, "mechanism") || (*meta)["mechanism"] != "oauth") return false;
  if (!optional_text(*meta, "access_token") || !optional_text(*meta, "api_key")) return false;
  if (auto expires = meta->find("expires_at"); expires != meta->end() && !expires->is_number()) return false;
  return !text_or_empty(*meta, "access_token").empty() || !text_or_empty(*meta, "api_key").empty();
}

}  // namespace

provider_types::ProviderMetadata MuseCodeProviderDef::metadata() {
  std::vector<provider_types::ModelInfo> models;
  for (const char* model : {"muse-spark-1.3", "muse-spark-1.2", "muse-spark-1.1", "muse-spark-1.2-contributor",
                            "muse-spark-1.3-contributor"}) {
    models.push_back(provider_types::model_info_for_provider_model(kName, model));
  }
  canonical::ProviderSetupMetadata setup{
      .setup_method = canonical::ProviderSetupMethod::OauthDeviceCode,
      .docs_url = kDocLink,
      .native_connect_query = "Meta Muse Code",
      .setup_capabilities = {.auth = true},
  };
  return provider_types::ProviderMetadata::with_models(
             kName, kDisplayName, "Muse Spark models from a Meta Muse Code subscription", "muse-spark-1.3",
             std::move(models), kDocLink,
             {
                 provider_types::ConfigKey::new_oauth_device_code("MUSE_CODE_TOKEN", true, true, std::nullopt),
                 provider_types::ConfigKey("MUSE_CODE_HOST", false, false, "https://api.muse.meta.com"),
                 provider_types::ConfigKey("MUSE_CODE_AUTH_HOST", false, false, "https://auth.meta.com"),
                 provider_types::ConfigKey("MUSE_CODE_CLIENT_ID", false, false, kClientId),
             })
      .with_setup_steps({"Run `nuvex configure` and select 'Meta Muse Code'",
                         "A browser window will open — sign in to Meta and confirm the displayed code",
                         "Once authorized, Nuvex will save your token automatically"})
      .with_setup(std::move(setup));
}

base::Result<void> MuseCodeProvider::cleanup() {
  std::lock_guard lock(muse_code_def::global_muse_refresh_mutex());
  return remove_file_if_present(token_file());
}

std::mutex& muse_code_def::global_muse_refresh_mutex() {
  static std::mutex mutex;
  return mutex;
}

bool muse_code_def::has_configured_token() {
  if (own_token_present()) return true;
  // An explicit auth file path means the tool's keychain item is not used.
  if (!std::getenv("MUSE_AUTH_PATH") && keychain_credential_present()) return true;
  return auth_file_credential_present();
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
