// The Anthropic Messages stream decoder over a reply body: whatever the body,
// cut where the input says, the decoded items are those of the whole body.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "fuzz_check.hpp"
#include "provider_types/formats/anthropic_stream.hpp"

namespace {

using namespace nuvex;

std::string describe(const provider_types::MessageStreamItem& item) {
  if (!item) return "error " + item.error().debug();
  std::string out = fuzz::describe_decoded(*item);
  if (item->second) {
    const auto& usage = *item->second;
    if (usage.finish_reasons) out += " stop " + base::to_compact(base::Json(*usage.finish_reasons));
    if (usage.response_id) out += " id " + *usage.response_id;
    if (usage.extra_data) out += " extra " + base::to_compact(*usage.extra_data);
  }
  return out;
}

std::string decode(std::vector<base::Result<std::string>> chunks) {
  return fuzz::describe_stream(
      std::move(chunks), [](auto body) { return formats::anthropic::response_to_streaming_message(std::move(body)); },
      describe);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::check_cut_independent(data, size, decode);
  return 0;
}
