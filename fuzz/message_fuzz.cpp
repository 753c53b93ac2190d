// The conversation message record as stored and exchanged: a message that
// reads must write as a record that reads back to the same message.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/record.hpp"
#include "fuzz_check.hpp"
#include "provider_types/conversation/message.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = base::read_json_text<conversation::Message>(text);
  if (!message) return 0;
  const std::string written = base::write_compact(*message);
  auto again = base::read_json_text<conversation::Message>(written);
  NUVEX_FUZZ_CHECK(again.has_value(), written + "\n" + again.error().full_message());
  NUVEX_FUZZ_CHECK(base::write_compact(*again) == written, written);
  return 0;
}
