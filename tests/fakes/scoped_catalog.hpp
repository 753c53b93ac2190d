#pragma once

// Makes a test's own catalog active for the life of the object and puts the
// previous one back afterwards.

#include <memory>
#include <utility>

#include "provider_types/canonical/registry.hpp"

namespace nuvex::testing {

class ScopedCatalog {
 public:
  explicit ScopedCatalog(canonical::CanonicalModelRegistry catalog)
      : previous_(canonical::CanonicalModelRegistry::replace_active(
            std::make_shared<const canonical::CanonicalModelRegistry>(std::move(catalog)))) {}
  // A catalog that cannot be loaded.
  explicit ScopedCatalog(base::Error failure)
      : previous_(canonical::CanonicalModelRegistry::replace_active(std::unexpected(std::move(failure)))) {}
  // What comes back is this object's own catalog, done with.
  ~ScopedCatalog() { (void)canonical::CanonicalModelRegistry::replace_active(std::move(previous_)); }
  ScopedCatalog(const ScopedCatalog&) = delete;
  ScopedCatalog& operator=(const ScopedCatalog&) = delete;

 private:
  base::Result<canonical::CatalogHandle> previous_;
};

inline canonical::CanonicalModel model_record(std::size_t context_limit, std::optional<std::size_t> output_limit,
                                              std::optional<bool> reasoning,
                                              std::vector<canonical::Modality> inputs = {canonical::Modality::Text}) {
  canonical::CanonicalModel m;
  m.context_limit = context_limit;
  m.output_limit = output_limit;
  m.reasoning = reasoning;
  m.input_modalities = std::move(inputs);
  m.tool_call = true;
  return m;
}

}  // namespace nuvex::testing
