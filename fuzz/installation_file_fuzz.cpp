// The reader of the installation record ("telemetry_installation.json"),
// whose file anyone with the user's rights may edit: whatever the text, it
// never crashes, and a record it reads writes out to a text that reads back
// the same.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/otel/posthog/installation.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto read = otel::posthog::parse_installation(text);
  if (!read) return 0;
  const std::string written = otel::posthog::installation_text(*read);
  auto again = otel::posthog::parse_installation(written);
  NUVEX_FUZZ_CHECK(again.has_value(), written);
  NUVEX_FUZZ_CHECK(*again == *read, written);
  return 0;
}
