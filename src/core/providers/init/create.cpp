#include "core/providers/init/create.hpp"

#include "core/providers/init/distribution.hpp"
#include "core/providers/init/registry_cell.hpp"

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

base::Result<inventory::InventoryIdentityInput> inventory_identity(std::string_view name) {
  return NUVEX_TRY(get_from_registry(name)).inventory_identity();
}

}  // namespace nuvex::providers::init
