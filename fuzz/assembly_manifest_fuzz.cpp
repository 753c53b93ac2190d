// The assembly manifest reader: any bytes are read into entries or refused
// without a fault, and what is taken holds to the frame and clip limits.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_fail.hpp"
#include "media_tool/assemble.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = vestrel::parse_manifest(text);
  if (!manifest) {
    NUVEX_FUZZ_CHECK(!manifest.error().description.empty(), "refusal has a text");
    return 0;
  }
  NUVEX_FUZZ_CHECK(!manifest->clips.empty() && manifest->clips.size() <= 50, "clip count");
  NUVEX_FUZZ_CHECK(manifest->width >= 128 && manifest->width <= 1920 && manifest->height >= 128 &&
                       manifest->height <= 1920 && manifest->width * manifest->height <= 2073600,
                   "frame size");
  return 0;
}
