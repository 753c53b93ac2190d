#pragma once

// Turning a provider's own model name into the canonical id of the catalog:
// provider names mapped onto catalog provider keys, release dates and
// "-latest" stripped, dashed versions dotted, vendor prefixes and gateway
// paths looked through. Pure name logic over a catalog; no state besides the
// compiled patterns.

#include <optional>
#include <string>
#include <string_view>

namespace nuvex::canonical {
class CanonicalModelRegistry;
struct CanonicalModel;
}

namespace nuvex::canonical::name_builder {

// The catalog provider key of one of this system's provider names (exact
// comparison); any other name unchanged.
std::string_view map_provider_name(std::string_view provider);
// Hosts that serve other companies' models under their own names.
bool is_meta_provider(std::string_view provider);
// claude-3-7-sonnet-20250219 -> claude-3.7-sonnet, gpt-4o-2024-08-06 -> gpt-4o.
std::string strip_version_suffix(std::string_view model);
// The organisation whose model this name looks like, or none.
std::optional<std::string_view> infer_provider_from_model(std::string_view model);
// The canonical id ("provider/model") of a provider's model, or none.
std::optional<std::string> map_to_canonical_model(std::string_view provider, std::string_view model,
                                                  const CanonicalModelRegistry& catalog);
// The catalog record of that id, valid while `catalog` lives.
const CanonicalModel* find_canonical_model(std::string_view provider, std::string_view model,
                                           const CanonicalModelRegistry& catalog);

}  // namespace nuvex::canonical::name_builder
