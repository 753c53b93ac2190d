// The reader of the tracing service's ingestion reply, which comes from
// whatever answers at the configured URL: whatever the text, it never
// crashes, and a reply it reads reads the same once written out again.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "core/otel/tracing/langfuse.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = otel::tracing::parse_ingestion_response(text);
  if (!read) return 0;
  const std::string written = base::to_compact(*base::parse_json(text));
  auto again = otel::tracing::parse_ingestion_response(written);
  NUVEX_FUZZ_CHECK(again.has_value(), written);
  NUVEX_FUZZ_CHECK(again->successes.size() == read->successes.size(), written);
  NUVEX_FUZZ_CHECK(again->errors.size() == read->errors.size(), written);
  for (std::size_t i = 0; i < read->errors.size(); ++i) {
    NUVEX_FUZZ_CHECK(again->errors[i].id == read->errors[i].id, written);
    NUVEX_FUZZ_CHECK(again->errors[i].message == read->errors[i].message, written);
  }
  return 0;
}
