// The YAML bridge that reads every settings, secrets and permission file:
// it returns, every text it reads is UTF-8, and whatever it reads it writes
// as YAML that reads back to the same tree, so a file written back still
// reads.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/yaml.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = base::yaml_to_json(text);
  if (!value) return 0;
  auto strict = base::to_compact_strict(*value);
  NUVEX_FUZZ_CHECK(strict.has_value(), std::string(text) + "\n" + strict.error().full_message());
  const std::string yaml = base::json_to_yaml(*value);
  auto again = base::yaml_to_json(yaml);
  NUVEX_FUZZ_CHECK(again.has_value(), yaml + "\n" + again.error().full_message());
  // Compact text tells floats from integers and shows key order.
  NUVEX_FUZZ_CHECK(base::to_compact(*again) == base::to_compact(*value), yaml);
  return 0;
}
