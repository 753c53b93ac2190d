#pragma once

// Makes a test's own catalog active for the life of the object and puts the
// previous one back afterwards.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "provider_types/canonical/registry.hpp"

namespace nuvex::testing {

class ScopedCatalog {
 public:
  explicit ScopedCatalog(canonical::CanonicalModelRegistry catalog)
      : previous_(
            canonical::replace_active(std::make_shared<const canonical::CanonicalModelRegistry>(std::move(catalog)))) {}
  // A catalog that cannot be loaded.
  explicit ScopedCatalog(base::Error failure)
      : previous_(canonical::replace_active(std::unexpected(std::move(failure)))) {}
  // What comes back is this object's own catalog, done with.
  ~ScopedCatalog() { (void)canonical::replace_active(std::move(previous_)); }
  ScopedCatalog(const ScopedCatalog&) = delete;
  ScopedCatalog& operator=(const ScopedCatalog&) = delete;

 private:
  base::Result<canonical::CanonicalModelRegistryGuard> previous_;
};

inline canonical::CanonicalModel model_record(std::uint64_t context_limit, std::optional<std::uint64_t> output_limit,
                                              std::optional<bool> reasoning,
                                              std::vector<canonical::Modality> inputs = {canonical::Modality::Text}) {
  canonical::CanonicalModel m;
  m.limit.context = context_limit;
  m.limit.output = output_limit;
  m.reasoning = reasoning;
  m.modalities.input = std::move(inputs);
  m.modalities.output = {canonical::Modality::Text};
  m.tool_call = true;
  return m;
}

// Registers `m` under (provider, model) with the matching id, as a catalog
// read from JSON would hold it.
inline void add_model(canonical::CanonicalModelRegistry& catalog, std::string_view provider, std::string_view model,
                      canonical::CanonicalModel m) {
  m.id = std::string(provider) + "/" + std::string(model);
  catalog.register_model(provider, model, std::move(m));
}

}  // namespace nuvex::testing
