// The conversion of the model-metadata service's document, which comes from
// outside: whatever the text, it never crashes, a success holds at least one
// model, every model sits under its own provider with an id made of that
// provider and its name, and what it produces is the catalog's own form,
// which loads back unchanged. The scan behind it agrees with the reader of
// the JSON library's events, which names the fault where the scan gives up.
//
// Input: the document text.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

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
  // The conversion scans the text in place and reads it again with the JSON
  // library's events only where the scan gives up: the scan must give up on
  // everything the event reader refuses, so that the error is that reader's.
  auto scanned = canonical::detail::scan_metadata_service(text);
  auto read = canonical::detail::read_metadata_service(text);
  NUVEX_FUZZ_CHECK(!scanned || read, text);
  NUVEX_FUZZ_CHECK(converted.has_value() == read.has_value(), text);
  if (!converted) {
    NUVEX_FUZZ_CHECK(converted.error().message() == read.error().message(), text);
    return 0;
  }
  NUVEX_FUZZ_CHECK(converted->size() > 0, text);
  if (scanned) NUVEX_FUZZ_CHECK(scanned->size() == read->size(), text);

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
    if (scanned) {
      auto by_id = [](std::vector<canonical::CanonicalModel> models) {
        std::ranges::sort(models, {}, &canonical::CanonicalModel::id);
        return models;
      };
      NUVEX_FUZZ_CHECK(by_id(scanned->get_all_models_for_provider(name)) ==
                           by_id(read->get_all_models_for_provider(name)),
                       text);
    }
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
