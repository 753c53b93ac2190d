#pragma once

// How the provider registry learns, per built-in provider kind, what the
// model inventory needs: the identity resolver, the "configured" test and
// whether the inventory may be refreshed from the provider. Resolvers and
// tests read settings, token files and the search path afresh on every call.

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "provider_types/provider.hpp"
#include "providers/inventory_identity/identity.hpp"

namespace nuvex::inventory_identity {

// Shared so that the default marker can be recognised by pointer identity.
using IdentityResolver = std::shared_ptr<const std::function<base::Result<InventoryIdentityInput>()>>;
using ConfiguredTest = std::shared_ptr<const std::function<bool()>>;

IdentityResolver make_identity_resolver(std::function<base::Result<InventoryIdentityInput>()> f);
ConfiguredTest make_configured_test(std::function<bool()> f);

// The one process-wide marker asking for the metadata-derived identity. Only
// its address means anything; calling it fails as an internal error.
const IdentityResolver& DEFAULT_INVENTORY_IDENTITY_RESOLVER();

struct InventoryRegistration {
  IdentityResolver identity;
  ConfiguredTest configured;  // null: the metadata-derived test applies
  bool supports_refresh = false;

  // Replaces the configured test; identity and flag stay.
  InventoryRegistration with_configured(ConfiguredTest test) &&;
};

// What a registry entry keeps; every member is set.
struct InventoryResolvers {
  IdentityResolver identity;
  ConfiguredTest configured;
  bool supports_refresh = false;

  // Without a registration: metadata defaults and no refresh.
  static InventoryResolvers for_metadata(const provider_types::ProviderMetadata& metadata,
                                         std::optional<InventoryRegistration> registration);
};

// A setting read as text: set to anything, the empty string included.
std::optional<std::string> text_setting(std::string_view key);
std::string text_setting_or(std::string_view key, std::string_view fallback);

// Each kind with inventory needs of its own declares `<kind>_inventory()`
// beside its provider; these are the shapes they share.
namespace registrations {

// The metadata-derived identity with the given configured test.
InventoryRegistration with_default_identity(ConfiguredTest configured, bool supports_refresh);

InventoryRegistration refresh_only();
// Identity and configured test resolve `command` on the executable search
// path (with the npm global bin folder); the identity records the resolved
// path, so installing the command elsewhere changes the key.
InventoryRegistration acp_inventory(std::string provider_id, std::string command, bool supports_refresh);


}  // namespace registrations

}  // namespace nuvex::inventory_identity
