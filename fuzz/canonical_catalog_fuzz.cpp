// The canonical catalog's loader, which reads the built-in catalog and any
// document in the catalog's own form: whatever the text, it never crashes, a
// success holds every model of the array under its id split at the first
// "/", and what it loaded writes back to a document that loads the same.
//
// Input: the document text.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "fuzz_check.hpp"
#include "provider_types/canonical/model.hpp"
#include "provider_types/canonical/registry.hpp"

namespace {

// Whether an object of the text names a member twice: which of the two a
// reader keeps is its own affair, so such texts skip the per-record checks.
bool has_repeated_member(const std::string& text) {
  std::vector<std::set<std::string>> open;
  bool repeated = false;
  const auto parsed_text = nuvex::base::Json::parse(
      text,
      [&](int, nuvex::base::Json::parse_event_t event, nuvex::base::Json& parsed) {
        using Event = nuvex::base::Json::parse_event_t;
        if (event == Event::object_start) open.emplace_back();
        if (event == Event::object_end && !open.empty()) open.pop_back();
        if (event == Event::key && !open.empty() && !open.back().insert(parsed.get<std::string>()).second)
          repeated = true;
        return true;
      },
      false);
  return repeated && !parsed_text.is_discarded();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto loaded = canonical::CanonicalModelRegistry::from_json(text);
  if (!loaded) return 0;
  NUVEX_FUZZ_CHECK(loaded->size() > 0, text);
  if (has_repeated_member(text)) return 0;

  // A document that loads is a JSON array of as many records, each under
  // its own id.
  auto document = base::parse_json(text);
  NUVEX_FUZZ_CHECK(document && document->is_array(), text);
  NUVEX_FUZZ_CHECK(document->size() == loaded->size(), text);
  base::Json written = base::Json::array();
  for (const auto& record : *document) {
    NUVEX_FUZZ_CHECK(record.is_object() && record.contains("id") && record["id"].is_string(), record.dump());
    const auto id = record["id"].get<std::string>();
    const auto slash = id.find('/');
    NUVEX_FUZZ_CHECK(slash != std::string::npos, id);
    const auto* model = loaded->find(std::string_view(id).substr(0, slash), std::string_view(id).substr(slash + 1));
    NUVEX_FUZZ_CHECK(model != nullptr, id);
    NUVEX_FUZZ_CHECK(model->id == id, id);
    written.push_back(canonical::to_json(*model));
  }

  auto reloaded = canonical::CanonicalModelRegistry::from_json(base::to_compact(written));
  NUVEX_FUZZ_CHECK(reloaded, reloaded ? text : reloaded.error().full_message());
  NUVEX_FUZZ_CHECK(reloaded->size() == loaded->size(), text);
  for (const auto& record : written) {
    const auto id = record["id"].get<std::string>();
    const auto slash = id.find('/');
    const auto provider = std::string_view(id).substr(0, slash);
    const auto name = std::string_view(id).substr(slash + 1);
    NUVEX_FUZZ_CHECK(reloaded->get(provider, name) == loaded->get(provider, name), id);
  }
  return 0;
}
