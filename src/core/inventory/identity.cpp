#include "core/inventory/identity.hpp"

#include <openssl/evp.h>

#include <array>
#include <exception>
#include <utility>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "core/config/config.hpp"
#include "core/providers/declarative/declarative_config.hpp"
#include "core/providers/init/create.hpp"
#include "core/providers/model_setup.hpp"

namespace nuvex::inventory {

namespace {

using base::Json;

// Strict UTF-8 so that two different invalid byte sequences can never be
// written as the same replacement text and so share a key.
base::Result<std::string> write_compact(const Json& value) {
  try {
    return value.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
}

Json string_object(const std::map<std::string, std::string>& map) {
  Json object = Json::object();
  for (const auto& [key, value] : map) object[key] = value;
  return object;
}

base::Result<std::string> sha256_hex(std::string_view text) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  if (EVP_Digest(text.data(), text.size(), digest.data(), &length, EVP_sha256(), nullptr) != 1)
    return base::fail("SHA-256 digest failed");
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0x0f]);
  }
  return out;
}

std::optional<std::string> normalised(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
  }
  auto text = write_compact(value);
  if (!text) return std::nullopt;
  return std::move(*text);
}

base::Result<std::string> string_array(const std::vector<std::string>& items) {
  Json array = Json::array();
  for (const auto& item : items) array.push_back(item);
  return write_compact(array);
}

}  // namespace

InventoryIdentityInput::InventoryIdentityInput(std::string provider_id, std::string provider_family)
    : provider_id(std::move(provider_id)), provider_family(std::move(provider_family)) {}

InventoryIdentityInput InventoryIdentityInput::with_public(std::string key, std::string value) && {
  public_inputs.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}

InventoryIdentityInput InventoryIdentityInput::with_secret(std::string key, std::string value) && {
  secret_inputs.insert_or_assign(std::move(key), std::move(value));
  return std::move(*this);
}

InventoryIdentityInput& InventoryIdentityInput::with_public(std::string key, std::string value) & {
  public_inputs.insert_or_assign(std::move(key), std::move(value));
  return *this;
}

InventoryIdentityInput& InventoryIdentityInput::with_secret(std::string key, std::string value) & {
  secret_inputs.insert_or_assign(std::move(key), std::move(value));
  return *this;
}

base::Result<InventoryIdentity> InventoryIdentityInput::into_identity() && {
  Json canonical = Json::object();
  canonical["provider_family"] = provider_family;
  canonical["public_inputs"] = string_object(public_inputs);
  canonical["secret_inputs"] = string_object(secret_inputs);
  // Secrets must not outlive the input, whether or not the key can be made.
  secret_inputs.clear();
  const std::string text = NUVEX_TRY(write_compact(canonical));
  std::string key = NUVEX_TRY(sha256_hex(text));
  return InventoryIdentity{std::move(provider_id), std::move(provider_family), std::move(key)};
}

std::optional<std::string> config_param_value(const config::Config& config, std::string_view key) {
  auto value = config.get_param<Json>(key);
  if (!value) return std::nullopt;
  return normalised(*value);
}

std::optional<std::string> config_secret_value(const config::Config& config, std::string_view key) {
  auto value = config.get_secret<Json>(key);
  if (!value) return std::nullopt;
  return normalised(*value);
}

base::Result<std::string> serialize_string_map(const std::map<std::string, std::string>& map) {
  return write_compact(string_object(map));
}

InventoryIdentityInput default_inventory_identity(std::string provider_id, std::string provider_family,
                                                  const std::vector<provider_types::ConfigKey>& keys,
                                                  const config::Config& config) {
  InventoryIdentityInput input(std::move(provider_id), std::move(provider_family));
  for (const auto& key : keys) {
    if (key.secret) {
      if (auto value = config_secret_value(config, key.name)) input.with_secret(key.name, std::move(*value));
    } else {
      if (auto value = config_param_value(config, key.name)) input.with_public(key.name, std::move(*value));
    }
  }
  return input;
}

InventoryIdentityInput fallback_inventory_identity(std::string_view provider_name) {
  // The catalog has no provider-name mapping of its own, so the registry
  // name is the family.
  return InventoryIdentityInput(std::string(provider_name), std::string(provider_name));
}

bool default_inventory_configured(const std::vector<provider_types::ConfigKey>& keys, const config::Config& config) {
  for (const auto& key : keys) {
    if (!key.required || key.default_value) continue;
    const bool present = key.secret ? config.get_secret<Json>(key.name).has_value()
                                    : config.get_param<Json>(key.name).has_value();
    if (!present) return false;
  }
  return true;
}

base::Result<InventoryIdentityInput> declarative_inventory_identity(
    const providers::declarative::DeclarativeProviderConfig& provider) {
  const config::Config& config = config::Config::global();
  InventoryIdentityInput input(provider.name,
                               provider.catalog_provider_id
                                   ? *provider.catalog_provider_id
                                   : std::string(providers::declarative::to_string(provider.engine)));

  input.with_public("base_url", provider.base_url);
  if (provider.base_path) input.with_public("base_path", *provider.base_path);
  if (provider.catalog_provider_id) input.with_public("catalog_provider_id", *provider.catalog_provider_id);
  if (provider.dynamic_models) input.with_public("dynamic_models", *provider.dynamic_models ? "true" : "false");
  input.with_public("skip_canonical_filtering", provider.skip_canonical_filtering ? "true" : "false");
  input.with_public("toolshim", provider.toolshim || providers::get_nuvex_toolshim(config).value_or(false) ? "true" : "false");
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

base::Result<void> ensure_refresh_identity_current(std::string_view provider_name, const InventoryIdentity& expected) {
  auto input = NUVEX_TRY(providers::init::inventory_identity(provider_name));
  const InventoryIdentity current = NUVEX_TRY(std::move(input).into_identity());
  if (current != expected) return base::fail("provider inventory identity changed before refresh completed");
  return {};
}

}  // namespace nuvex::inventory
