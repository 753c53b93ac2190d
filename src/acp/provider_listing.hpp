#pragma once

// How the provider inventory, the hosted-service templates and the set-up
// catalog are written for a client: the records of "providers/list",
// "providers/catalog/template" and "providers/setup/catalog/list".

#include <chrono>

#include "core/inventory/service.hpp"
#include "protocol_types/custom_requests/providers.hpp"
#include "provider_types/canonical/catalog.hpp"

namespace nuvex::acp {

// A model list is stale once a day has passed since its last refresh; only
// entries that can be refreshed ever are.
inline constexpr std::chrono::seconds kInventoryStaleAfter{86400};

// Times as RFC 3339 texts; `stale` measured against `now`.
protocol_types::ProviderInventoryEntryDto inventory_entry_to_dto(
    const inventory::ProviderInventoryEntry& entry,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

protocol_types::ProviderTemplateDto provider_template_to_dto(const canonical::ProviderTemplate& provider_template);

protocol_types::ProviderSetupCatalogEntryDto provider_setup_entry_to_dto(
    const canonical::ProviderSetupCatalogEntry& entry);

}  // namespace nuvex::acp
