#include "providers/init/create.hpp"

#include "providers/distribution.hpp"
#include "providers/init/registry_cell.hpp"

namespace nuvex::providers::init {

base::Result<ProviderEntry> get_from_registry(std::string_view name) {
  NUVEX_TRY(ensure_distribution_provider(name));
  return NUVEX_TRY(get_registry())->get(name);
}

base::Result<ProviderHandle> create(std::string_view name, ExtensionList extensions) {
  return NUVEX_TRY(get_from_registry(name)).create(std::move(extensions));
}

base::Result<ProviderHandle> create_with_working_dir(std::string_view name, ExtensionList extensions,
                                                     std::filesystem::path working_dir) {
  return NUVEX_TRY(get_from_registry(name)).create_with_working_dir(std::move(extensions), std::move(working_dir));
}

base::Result<inventory_identity::InventoryIdentityInput> inventory_identity(std::string_view name) {
  return NUVEX_TRY(get_from_registry(name)).inventory_identity();
}

base::Result<void> ensure_refresh_identity_current(std::string_view provider_name,
                                                   const inventory_identity::InventoryIdentity& expected) {
  auto input = NUVEX_TRY(inventory_identity(provider_name));
  const inventory_identity::InventoryIdentity current = NUVEX_TRY(std::move(input).into_identity());
  if (current != expected) return base::fail("provider inventory identity changed before refresh completed");
  return {};
}

}  // namespace nuvex::providers::init
