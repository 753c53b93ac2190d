#pragma once

// The inventory identity of a declarative provider: what its definition and
// the settings it reads say about which models it would list.

#include "base/error.hpp"
#include "providers/declarative/declarative_config.hpp"
#include "providers/inventory_identity/identity.hpp"

namespace nuvex::providers {

// The identity of a declarative provider from its (resolved) definition and
// the process-wide settings.
base::Result<inventory_identity::InventoryIdentityInput> declarative_inventory_identity(
    const declarative::DeclarativeProviderConfig& config);

}  // namespace nuvex::providers
