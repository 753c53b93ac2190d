// The repair of a model's tool-call arguments: it never fails, and whatever
// tree it gives can be copied, written and read back by the strict reader
// (which bounds nesting), as a stored message is.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "fuzz_check.hpp"
#include "provider_types/tool_arg_repair.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  namespace repair = provider_types::json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = repair::parse_tool_arguments(text);
  (void)repair::truncation_error_message(text);
  if (!value) return 0;
  const base::Json copy = *value;
  const std::string compact = base::to_compact(copy);
  auto again = base::parse_json(compact);
  NUVEX_FUZZ_CHECK(again.has_value(), compact);
  return 0;
}
