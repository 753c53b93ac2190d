// The Responses API stream decoder over a reply body: whatever the body, cut
// where the input says, the decoded items are those of the whole body.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "fuzz_check.hpp"
#include "provider_types/formats/openai_responses_stream.hpp"

namespace {

using namespace nuvex;

std::string describe(const formats::ResponsesStreamItem& item) {
  if (!item) return "error " + item.error().full_message();
  return fuzz::describe_decoded(*item);
}

std::string decode(std::vector<base::Result<std::string>> chunks) {
  return fuzz::describe_stream(
      std::move(chunks), [](auto body) { return formats::responses_api_to_streaming_message(std::move(body)); },
      describe);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::check_cut_independent(data, size, decode);
  return 0;
}
