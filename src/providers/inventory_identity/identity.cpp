#include "providers/inventory_identity/identity.hpp"

#include <exception>
#include <utility>

#include "base/ascii.hpp"
#include "base/json.hpp"
#include "base/sha256.hpp"
#include "provider_types/canonical/name_builder.hpp"
#include "store/config/config.hpp"

namespace nuvex::inventory_identity {

namespace {

using base::Json;

Json string_object(const std::map<std::string, std::string>& map) {
  Json object = Json::object();
  for (const auto& [key, value] : map) object[key] = value;
  return object;
}

std::optional<std::string> normalised(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    return text;
  }
  auto text = base::to_compact_strict(value);
  if (!text) return std::nullopt;
  return std::move(*text);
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
  const std::string text = NUVEX_TRY(base::to_compact_strict(canonical));
  std::string key = base::sha256_hex(text);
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
  return base::to_compact_strict(string_object(map));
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
  // The family is the catalog's name for the provider, so an unregistered
  // "xai" and the registered one share their models' family.
  return InventoryIdentityInput(std::string(provider_name),
                                std::string(canonical::name_builder::map_provider_name(provider_name)));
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

}  // namespace nuvex::inventory_identity
