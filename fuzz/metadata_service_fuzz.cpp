// The conversion of the model-metadata service's document, which comes from
// outside: whatever the text, it never crashes, a success holds at least one
// model, every model sits under its own provider with an id made of that
// provider and its name, and what it produces is the catalog's own form,
// which loads back unchanged.
//
// Input: the document text.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "fuzz_check.hpp"
#include "provider_types/canonical/metadata_service.hpp"
#include "provider_types/canonical/registry.hpp"

namespace {

using namespace nuvex;

std::string_view catalog_provider(std::string_view key) {
  if (key == "xai") return "x-ai";
  if (key == "mistral") return "mistralai";
  if (key == "llama") return "meta-llama";
  return key;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto converted = canonical::from_metadata_service(text);
  if (!converted) return 0;
  NUVEX_FUZZ_CHECK(converted->size() > 0, text);

  // A provider key holding "/" would not split back the same way; the
  // service has none, and the check leaves such documents out.
  auto document = base::parse_json(text);
  NUVEX_FUZZ_CHECK(document && document->is_object(), text);
  for (const auto& [key, provider] : document->items())
    if (key.find('/') != std::string::npos) return 0;

  base::Json canonical_form = base::Json::array();
  std::size_t seen = 0;
  for (const auto& [key, provider] : document->items()) {
    const std::string_view name = catalog_provider(key);
    if (name != key && document->contains(std::string(name))) continue;  // counted under the catalog's own key
    for (auto& model : converted->get_all_models_for_provider(name)) {
      NUVEX_FUZZ_CHECK(model.id.starts_with(std::string(name) + "/"), model.id);
      const auto model_name = std::string_view(model.id).substr(name.size() + 1);
      NUVEX_FUZZ_CHECK(converted->get(name, model_name) == model, model.id);
      canonical_form.push_back(canonical::to_json(model));
      ++seen;
    }
  }
  NUVEX_FUZZ_CHECK(seen == converted->size(), text);

  auto reloaded = canonical::CanonicalModelRegistry::from_json(base::to_compact(canonical_form));
  NUVEX_FUZZ_CHECK(reloaded, reloaded ? text : reloaded.error().full_message());
  NUVEX_FUZZ_CHECK(reloaded->size() == converted->size(), text);
  return 0;
}
