// The decoder of the realtime voice API's sideband events, which come from
// whatever answers at the configured host: whatever the JSON, it never
// crashes, keeps the message whole beside the decoded kind, and decodes the
// message the same way once it is written out again.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json.hpp"
#include "fuzz_check.hpp"
#include "providers/live/openai_live.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = base::parse_json(text);
  if (!parsed) return 0;
  const providers::live::OpenAiLiveProtocol protocol;
  auto decoded = protocol.decode(*parsed);
  const std::string written = base::to_compact(*parsed);
  auto again = protocol.decode(*base::parse_json(written));
  NUVEX_FUZZ_CHECK(decoded.has_value() == again.has_value(), written);
  if (!decoded) {
    NUVEX_FUZZ_CHECK(decoded.error().message() == again.error().message(), written);
    return 0;
  }
  NUVEX_FUZZ_CHECK(decoded->raw == *parsed, written);
  NUVEX_FUZZ_CHECK(decoded->kind.index() == again->kind.index(), written);
  return 0;
}
