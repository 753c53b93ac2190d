#pragma once

// The canonical model catalog: what is known about a model independent of
// the provider that serves it, keyed by "provider/model".
//
// This is the seam the full catalog fills: the built-in catalog is empty
// for now, and `replace_active` installs another (a refreshed catalog, or a
// test's). Name normalisation is only an exact "provider/model" match, then
// one ignoring ASCII case on the model part.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "provider_types/canonical/canonical_model.hpp"

namespace nuvex::canonical {

class CanonicalModelRegistry;
// A catalog is immutable once active, so a handle is read access for as long
// as it is held; replacing the active catalog never disturbs a reader.
using CatalogHandle = std::shared_ptr<const CanonicalModelRegistry>;

class CanonicalModelRegistry {
 public:
  // The active catalog, loading the built-in one on first use.
  static base::Result<CatalogHandle> bundled();
  // Makes `catalog` (or the failure to load one) active; returns what was.
  static base::Result<CatalogHandle> replace_active(base::Result<CatalogHandle> catalog);

  void insert(std::string_view provider, std::string_view model, CanonicalModel record);
  void set_recommended(std::string provider, std::vector<std::string> models);

  std::optional<CanonicalModel> get(std::string_view provider, std::string_view model) const;
  const std::vector<std::string>& recommended(std::string_view provider) const;
  // Canonical id "provider/model" of a name as a provider reports it.
  std::optional<std::string> canonical_id(std::string_view provider, std::string_view model) const;

 private:
  std::map<std::string, CanonicalModel, std::less<>> models_;
  std::map<std::string, std::vector<std::string>, std::less<>> recommended_;
};

// Never fails: an unavailable catalog reads as no record.
std::optional<CanonicalModel> maybe_get_canonical_model(std::string_view provider, std::string_view model);
std::optional<std::string> map_to_canonical_model(std::string_view provider, std::string_view model,
                                                  const CanonicalModelRegistry& catalog);
// Empty when the catalog is unavailable or recommends nothing for the provider.
std::vector<std::string> recommended_models_from_registry(std::string_view provider);

}  // namespace nuvex::canonical
