#pragma once

// Obtaining a live provider by name from the process-wide registry. Every
// call builds a new provider that the caller owns; nothing is cached.

#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "providers/inventory_identity/identity.hpp"
#include "providers/registry.hpp"

namespace nuvex::providers::init {

// A copy of the named entry. A name the desktop-only policy refuses fails
// before the registry is touched (or built).
base::Result<ProviderEntry> get_from_registry(std::string_view name);

base::Result<ProviderHandle> create(std::string_view name, ExtensionList extensions);
// Only kinds that run an external agent use the directory.
base::Result<ProviderHandle> create_with_working_dir(std::string_view name, ExtensionList extensions,
                                                     std::filesystem::path working_dir);

base::Result<inventory_identity::InventoryIdentityInput> inventory_identity(std::string_view name);

// Refuses to let a refresh store models under an identity that is no longer
// the provider's: fails with "provider inventory identity changed before
// refresh completed", or with the lookup's own error (an unknown provider, a
// failing resolver).
base::Result<void> ensure_refresh_identity_current(std::string_view provider_name,
                                                   const inventory_identity::InventoryIdentity& expected);

}  // namespace nuvex::providers::init
