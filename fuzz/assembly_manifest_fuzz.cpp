// The assembly manifest reader: any bytes are read into entries or refused
// without a fault, and what is taken holds to the frame and clip limits.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "media_tool/assemble.hpp"

namespace {

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "fuzz check failed: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto manifest = vestrel::parse_manifest(text);
  if (!manifest) {
    check(!manifest.error().description.empty(), "refusal has a text");
    return 0;
  }
  check(!manifest->clips.empty() && manifest->clips.size() <= 50, "clip count");
  check(manifest->width >= 128 && manifest->width <= 1920 && manifest->height >= 128 && manifest->height <= 1920 &&
            manifest->width * manifest->height <= 2073600,
        "frame size");
  return 0;
}
