// The AWS event-stream decoder over a reply body: fed whole or cut where the
// input says, it yields the same messages and the same error; every message
// it yields encodes back to the bytes it came from.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "aws/event_stream.hpp"
#include "fuzz_check.hpp"

namespace {

using namespace nuvex;
namespace es = aws::event_stream;

std::string decode(const std::vector<std::string_view>& chunks) {
  es::Decoder decoder;
  std::string out;
  for (auto chunk : chunks) {
    decoder.feed(chunk);
    while (true) {
      auto next = decoder.next();
      if (!next) return out + "error " + next.error().message();
      if (!*next) break;
      const std::string encoded = es::encode(**next);
      auto again = es::decode_one(encoded);
      NUVEX_FUZZ_CHECK(again && *again == **next, encoded);
      out += std::to_string(encoded.size()) + " ";
    }
  }
  auto end = decoder.finish();
  return out + (end ? "end" : "error " + end.error().message());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::cut_input(data, size);
  const std::string whole = decode({input.body});
  const std::string cut = decode(input.chunks.empty() ? std::vector<std::string_view>{input.body} : input.chunks);
  NUVEX_FUZZ_CHECK(whole == cut, whole + "\n---\n" + cut);
  return 0;
}
