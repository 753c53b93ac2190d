#include "provider_types/canonical/canonical.hpp"

#include <string>

#include "base/ascii.hpp"
#include "provider_types/canonical/name_builder.hpp"

namespace nuvex::canonical {

namespace {

bool fully_priced(const Pricing& p) { return p.input && p.output && *p.input != 0 && *p.output != 0; }

// The prices `provider` charges for `record` where they differ from the
// record's own, else none.
std::optional<Pricing> adjusted_cost(std::string_view provider, std::string_view model, const CanonicalModel& record,
                                     const CanonicalModelRegistry& catalog) {
  // Local models cost nothing.
  if (provider == "local" || provider == "ollama") {
    if (record.cost == Pricing{}) return std::nullopt;
    return Pricing{};
  }
  if (name_builder::is_meta_provider(provider) && !fully_priced(record.cost)) {
    Pricing host = host_catalog_pricing(provider, model, catalog).value_or(Pricing{});
    if (host != record.cost) return host;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Pricing> host_catalog_pricing(std::string_view provider, std::string_view model,
                                            const CanonicalModelRegistry& catalog) {
  const std::string_view key = name_builder::map_provider_name(provider);
  const std::string stripped = name_builder::strip_version_suffix(model);
  const CanonicalModel* record = catalog.find(key, stripped);
  if (!record) record = catalog.find(key, model);
  if (!record) record = catalog.find(key, base::ascii_lower(stripped));
  if (!record || !fully_priced(record->cost)) return std::nullopt;
  return record->cost;
}

std::shared_ptr<const CanonicalModel> maybe_get_canonical_model(std::string_view provider, std::string_view model) {
  auto catalog = CanonicalModelRegistry::bundled();
  if (!catalog) return nullptr;
  const CanonicalModel* found = name_builder::find_canonical_model(provider, model, **catalog);
  if (!found) return nullptr;
  if (auto cost = adjusted_cost(provider, model, *found, **catalog)) {
    auto copy = std::make_shared<CanonicalModel>(*found);
    copy->cost = *cost;
    return copy;
  }
  // Owns the whole catalog and points at the one record in it.
  return std::shared_ptr<const CanonicalModel>(std::move(*catalog), found);
}

}  // namespace nuvex::canonical
