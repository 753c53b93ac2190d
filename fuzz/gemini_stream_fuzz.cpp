// The Gemini stream decoder over a reply body: whatever the body, cut where
// the input says, the decoded items are those of the whole body.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "fuzz_check.hpp"
#include "provider_types/formats/google_stream.hpp"

namespace {

using namespace nuvex;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Every run shaped like a hyphenated UUID reads "<uuid>": each decoding
// draws its own message id and ids for calls without one.
std::string without_uuids(const std::string& text) {
  constexpr std::string_view kShape = "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx";
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    bool match = i + kShape.size() <= text.size();
    for (std::size_t k = 0; match && k < kShape.size(); ++k)
      match = kShape[k] == '-' ? text[i + k] == '-' : is_hex(text[i + k]);
    if (match) {
      out += "<uuid>";
      i += kShape.size();
    } else {
      out += text[i++];
    }
  }
  return out;
}

std::string describe(const provider_types::MessageStreamItem& item) {
  if (!item) return "error " + item.error().debug();
  return without_uuids(fuzz::describe_decoded(*item));
}

std::string decode(std::vector<base::Result<std::string>> chunks) {
  return fuzz::describe_stream(
      std::move(chunks), [](auto body) { return formats::google::response_to_streaming_message(std::move(body)); },
      describe);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::check_cut_independent(data, size, decode);
  return 0;
}
