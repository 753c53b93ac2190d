// Tool input schemas as MCP servers publish them: normalising never fails,
// and it reports a change exactly when the schema's text changed.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "core/agents/tool_schema_normalize.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  auto schema = base::parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!schema) return 0;
  const std::string before = base::to_compact(*schema);
  const bool changed = agents::tool_schema_normalize::normalize_input_schema(*schema);
  const std::string after = base::to_compact(*schema);
  NUVEX_FUZZ_CHECK(changed == (before != after), before + "\n" + after);
  return 0;
}
