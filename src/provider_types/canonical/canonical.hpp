#pragma once

// A provider's model looked up in the active catalog, with the prices that
// provider actually charges.

#include <memory>
#include <optional>
#include <string_view>

#include "provider_types/canonical/model.hpp"
#include "provider_types/canonical/registry.hpp"

namespace nuvex::canonical {

// The catalog record behind a provider's own model name, from the active
// catalog: null when the catalog is unavailable or the name maps to nothing.
// Local providers ("local", "ollama") get no prices; a host serving other
// companies' models gets its own catalog prices when the record has none.
//
// The record is shared, not copied: it keeps the catalog it came from alive
// while it is held, so it stays valid when another catalog is activated
// meanwhile. Only a record whose prices were adjusted is a copy of its own.
std::shared_ptr<const CanonicalModel> maybe_get_canonical_model(std::string_view provider, std::string_view model);
// The host's own prices for a model: both input and output known and
// non-zero, else none.
std::optional<Pricing> host_catalog_pricing(std::string_view provider, std::string_view model,
                                            const CanonicalModelRegistry& catalog);

}  // namespace nuvex::canonical
