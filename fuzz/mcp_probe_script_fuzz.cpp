// The probe scripts users hand `nuvex mcp-probe`, and the elicitation
// requests of the servers it probes: a script either reads or is refused
// with a message, and an answer built from any request is an object with an
// action, its content (when it has one) an object for schema defaults.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/record.hpp"
#include "cli/commands/mcp_probe/script.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  using namespace nuvex::cli::mcp_probe;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto script = base::read_json_text<McpProbeScript>(text);
  if (!script) {
    NUVEX_FUZZ_CHECK(!script.error().message().empty(), std::string(text));
    return 0;
  }
  auto request = base::parse_json(text);
  const base::Json params = request ? *request : base::Json::object();
  const base::Json defaults = schema_defaults(params);
  NUVEX_FUZZ_CHECK(defaults.is_object(), defaults.dump());
  if (script->elicitation) {
    const base::Json answer = elicitation_answer(*script->elicitation, params);
    NUVEX_FUZZ_CHECK(answer.is_object() && answer.contains("action"), answer.dump());
  }
  return 0;
}
