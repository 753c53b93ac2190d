#include "provider_types/canonical/canonical.hpp"

#include <string>

#include "base/ascii.hpp"
#include "provider_types/canonical/name_builder.hpp"

namespace nuvex::canonical {

std::optional<Pricing> host_catalog_pricing(std::string_view provider, std::string_view model,
                                            const CanonicalModelRegistry& catalog) {
  const std::string_view key = name_builder::map_provider_name(provider);
  const std::string stripped = name_builder::strip_version_suffix(model);
  const CanonicalModel* record = catalog.find(key, stripped);
  if (!record) record = catalog.find(key, model);
  if (!record) record = catalog.find(key, base::ascii_lower(stripped));
  if (!record) return std::nullopt;
  const Pricing& p = record->cost;
  if (!p.input || !p.output || *p.input == 0 || *p.output == 0) return std::nullopt;
  return p;
}

std::optional<CanonicalModel> maybe_get_canonical_model(std::string_view provider, std::string_view model) {
  auto catalog = CanonicalModelRegistry::bundled();
  if (!catalog) return std::nullopt;
  const CanonicalModel* found = name_builder::find_canonical_model(provider, model, **catalog);
  if (!found) return std::nullopt;
  std::optional<CanonicalModel> record = *found;
  // Local models cost nothing.
  if (provider == "local" || provider == "ollama") record->cost = Pricing{};
  if (name_builder::is_meta_provider(provider)) {
    const Pricing& p = record->cost;
    const bool priced = p.input && p.output && *p.input != 0 && *p.output != 0;
    if (!priced) record->cost = host_catalog_pricing(provider, model, **catalog).value_or(Pricing{});
  }
  return record;
}

}  // namespace nuvex::canonical
