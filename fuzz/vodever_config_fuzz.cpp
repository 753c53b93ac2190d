// The desktop host's configuration line of `nuvex gateway vodever-telegram`.
// Any bytes are accepted or refused with one of the fixed texts, and a
// refusal never repeats what the line held.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/gateway/vodever/vodever_config.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  auto config = nuvex::gateway::vodever_config(line);
  if (config) {
    NUVEX_FUZZ_CHECK(config->broker_token.size() == 64, "a broker token of the wrong size was accepted");
    NUVEX_FUZZ_CHECK(config->bot_token.size() >= 30 && config->bot_token.size() <= 256,
                     "a bot token of the wrong size was accepted");
    NUVEX_FUZZ_CHECK(line.size() <= nuvex::gateway::kVodeverConfigLimit, "a line over the limit was accepted");
  } else if (size >= 16) {
    const std::string message = config.error().full_message();
    NUVEX_FUZZ_CHECK(message.find(line) == std::string::npos, "a refusal repeats the line");
  }
  return 0;
}
