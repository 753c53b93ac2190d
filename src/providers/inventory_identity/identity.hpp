#pragma once

// The inventory identity of a provider configuration: its registry name, the
// family the model catalog files its models under, and a key that changes
// whenever a setting changes which models the provider would list. Secrets
// enter the key only through its SHA-256 digest, so a stored identity never
// holds one in clear.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::config {
class Config;
}

namespace nuvex::inventory_identity {

struct InventoryIdentity {
  std::string provider_id;
  std::string provider_family;
  std::string inventory_key;  // 64 lower-case hex digits
  bool operator==(const InventoryIdentity&) const = default;
};

// What an identity is computed from. Both maps are ordered by key bytes, so
// the order in which inputs are added never shows in the key.
struct InventoryIdentityInput {
  std::string provider_id;  // not hashed: two names for one configuration share a key
  std::string provider_family;
  std::map<std::string, std::string> public_inputs;
  std::map<std::string, std::string> secret_inputs;  // in clear until consumed

  InventoryIdentityInput(std::string provider_id, std::string provider_family);

  // A repeated key keeps the last value.
  InventoryIdentityInput with_public(std::string key, std::string value) &&;
  InventoryIdentityInput with_secret(std::string key, std::string value) &&;
  InventoryIdentityInput& with_public(std::string key, std::string value) &;
  InventoryIdentityInput& with_secret(std::string key, std::string value) &;

  // Hashes the compact JSON text
  // {"provider_family":...,"public_inputs":{...},"secret_inputs":{...}}.
  // Fails only when that text cannot be written (input that is not UTF-8).
  base::Result<InventoryIdentity> into_identity() &&;
};

// A setting as text: absent when it cannot be read, is null or is the empty
// string; a non-text value is its compact JSON.
std::optional<std::string> config_param_value(const config::Config& config, std::string_view key);
// The same for a secret.
std::optional<std::string> config_secret_value(const config::Config& config, std::string_view key);

// A compact JSON object with keys in byte order and text values.
base::Result<std::string> serialize_string_map(const std::map<std::string, std::string>& map);

// Every descriptor's current value, secrets kept apart; defaults are not
// filled in, so only what the user set decides the key.
InventoryIdentityInput default_inventory_identity(std::string provider_id, std::string provider_family,
                                                  const std::vector<provider_types::ConfigKey>& keys,
                                                  const config::Config& config);

// The identity of a provider that is not registered or whose resolver failed.
InventoryIdentityInput fallback_inventory_identity(std::string_view provider_name);

// True when every required descriptor without a default can be read; an
// empty value counts as set.
bool default_inventory_configured(const std::vector<provider_types::ConfigKey>& keys, const config::Config& config);

}  // namespace nuvex::inventory_identity
