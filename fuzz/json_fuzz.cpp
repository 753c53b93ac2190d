// The strict JSON reader: whatever it accepts, its writers must write as
// text it reads back to the same tree.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = base::parse_json(text);
  if (!value) return 0;
  const std::string compact = base::to_compact(*value);
  auto again = base::parse_json(compact);
  NUVEX_FUZZ_CHECK(again.has_value(), compact);
  NUVEX_FUZZ_CHECK(base::to_compact(*again) == compact, compact);
  auto pretty = base::parse_json(base::to_pretty(*value));
  NUVEX_FUZZ_CHECK(pretty.has_value() && base::to_compact(*pretty) == compact, compact);
  return 0;
}
