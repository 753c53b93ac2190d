// Schemas and instances both come from outside (recipe files, model
// replies). Input: the schema's JSON text, a NUL byte, the instance's JSON
// text. Whatever compiles must validate without crashing, and the quick
// check must agree with the full one.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "fuzz_check.hpp"
#include "json_schema/schema.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto cut = text.find('\0');
  if (cut == std::string_view::npos) return 0;
  auto schema_doc = base::parse_json(text.substr(0, cut));
  auto instance = base::parse_json(text.substr(cut + 1));
  if (!schema_doc || !instance) return 0;
  for (bool formats : {false, true}) {
    auto schema = json_schema::compile(*schema_doc, {.assert_formats = formats});
    if (!schema) {
      NUVEX_FUZZ_CHECK(schema.error().find<json_schema::CompileError>() != nullptr, schema.error().message());
      return 0;
    }
    const auto errors = json_schema::validate(*schema, *instance);
    NUVEX_FUZZ_CHECK(json_schema::is_valid(*schema, *instance) == errors.empty(), base::to_compact(*instance));
  }
  return 0;
}
