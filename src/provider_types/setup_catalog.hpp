#pragma once

// The setup catalog: one entry per registered provider that declares how it
// is set up, with the fields its set-up screen asks for, always led by the
// program's own entry.

#include <optional>
#include <span>
#include <vector>

#include "provider_types/canonical/catalog.hpp"
#include "provider_types/provider.hpp"

namespace nuvex::canonical {

// The field for one setting: shown as the first override of the same key
// says, else as "API Key" for the secret of a single-key provider, else
// under the setting's own label.
ProviderSetupField setup_field(const provider_types::ConfigKey& key, const ProviderSetupMetadata& setup);

// None when the provider declares no set-up description. Only primary
// settings become fields.
std::optional<ProviderSetupCatalogEntry> setup_entry_from_metadata(const provider_types::ProviderMetadata& metadata);

// Ordered by group, category, name and id, after the "nuvex" entry.
std::vector<ProviderSetupCatalogEntry> get_setup_catalog_entries(
    std::span<const provider_types::ProviderMetadata> providers);

}  // namespace nuvex::canonical
