// The reader of a provider definition's set-up description ("setup"), which
// comes from definition files on disk: whatever the text, it never crashes,
// it refuses any key it does not know, and what it read writes out (in the
// pretty form the files use) to a text that reads back the same.
//
// Input: the JSON text of the "setup" member.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/json.hpp"
#include "base/record.hpp"
#include "fuzz_check.hpp"
#include "provider_types/canonical/catalog.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  using canonical::ProviderSetupMetadata;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto document = base::parse_json(text);
  if (!document) return 0;
  base::Json input = *document;
  auto read = from_json(input, base::Tag<ProviderSetupMetadata>{});
  if (!read) return 0;

  const base::Json written = to_json(*read);
  NUVEX_FUZZ_CHECK(document->is_object(), text);
  for (const auto& [key, value] : document->items()) NUVEX_FUZZ_CHECK(written.contains(key), key);

  auto again = base::parse_json(base::to_pretty(written));
  NUVEX_FUZZ_CHECK(again.has_value(), base::to_pretty(written));
  auto reread = from_json(*again, base::Tag<ProviderSetupMetadata>{});
  NUVEX_FUZZ_CHECK(reread, reread ? text : reread.error().full_message());
  NUVEX_FUZZ_CHECK(*reread == *read, text);
  return 0;
}
