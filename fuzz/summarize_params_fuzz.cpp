// The summarize tool's arguments as a model writes them: reading never
// crashes, and what it accepts holds every required member with the types
// the schema gives, and reads the same again from its own JSON form.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "core/tools/summarize/summarize_client.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  namespace summarize = nuvex::tools::summarize;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = base::parse_json(text);
  if (!value) return 0;
  auto params = summarize::read_summarize_params(*value);
  if (!params) return 0;
  base::Json again{{"paths", params->paths}, {"question", params->question}};
  if (params->extensions) again["extensions"] = *params->extensions;
  auto reread = summarize::read_summarize_params(again);
  NUVEX_FUZZ_CHECK(reread.has_value(), text);
  NUVEX_FUZZ_CHECK(reread->paths == params->paths && reread->question == params->question &&
                       reread->extensions == params->extensions,
                   text);
  return 0;
}
