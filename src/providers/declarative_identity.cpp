#include "providers/declarative_identity.hpp"

#include <string>
#include <vector>

#include "base/json.hpp"
#include "providers/model_setup.hpp"
#include "store/config/config.hpp"

namespace nuvex::providers {

namespace {

using base::Json;
using inventory_identity::config_secret_value;
using inventory_identity::InventoryIdentityInput;
using inventory_identity::serialize_string_map;

base::Result<std::string> string_array(const std::vector<std::string>& items) {
  Json array = Json::array();
  for (const auto& item : items) array.push_back(item);
  return base::to_compact_strict(array);
}

}  // namespace

base::Result<InventoryIdentityInput> declarative_inventory_identity(
    const declarative::DeclarativeProviderConfig& provider) {
  const config::Config& config = config::Config::global();
  InventoryIdentityInput input(provider.name,
                               provider.catalog_provider_id
                                   ? *provider.catalog_provider_id
                                   : std::string(declarative::to_string(provider.engine)));

  input.with_public("base_url", provider.base_url);
  if (provider.base_path) input.with_public("base_path", *provider.base_path);
  if (provider.catalog_provider_id) input.with_public("catalog_provider_id", *provider.catalog_provider_id);
  if (provider.dynamic_models) input.with_public("dynamic_models", *provider.dynamic_models ? "true" : "false");
  input.with_public("skip_canonical_filtering", provider.skip_canonical_filtering ? "true" : "false");
  input.with_public("toolshim", provider.toolshim || get_nuvex_toolshim(config).value_or(std::nullopt).value_or(false) ? "true" : "false");
  if (!provider.models.empty()) {
    std::vector<std::string> names;
    names.reserve(provider.models.size());
    for (const auto& model : provider.models) names.push_back(model.name);
    input.with_public("models", NUVEX_TRY(string_array(names)));
  }
  if (provider.headers) input.with_public("headers", NUVEX_TRY(serialize_string_map(*provider.headers)));
  if (provider.session_id_header_override)
    input.with_public("session_id_header_override", *provider.session_id_header_override);

  if (!provider.api_key_env.empty()) {
    if (auto key = config_secret_value(config, provider.api_key_env)) input.with_secret(provider.api_key_env, *key);
  }
  if (provider.auth) {
    input.with_secret("auth_command", provider.auth->command);
    input.with_secret("auth_args", NUVEX_TRY(string_array(provider.auth->args)));
    if (provider.auth->cwd) input.with_secret("auth_cwd", *provider.auth->cwd);
  }
  return input;
}

}  // namespace nuvex::providers
