// The Chat Completions stream decoder over a reply body: whatever the body,
// cut where the input says, the decoded items are those of the whole body.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "fuzz_check.hpp"
#include "provider_types/formats/openai_stream.hpp"

namespace {

using namespace nuvex;

std::string describe(const provider_types::MessageStreamItem& item) {
  if (!item) return "error " + item.error().debug();
  return fuzz::describe_decoded(*item);
}

std::string decode(std::vector<base::Result<std::string>> chunks) {
  return fuzz::describe_stream(
      std::move(chunks), [](auto body) { return formats::openai::response_to_streaming_message(std::move(body)); },
      describe);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::check_cut_independent(data, size, decode);
  return 0;
}
