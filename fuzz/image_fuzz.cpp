// Image bytes as files and downloads bring them: any bytes load or fail, and
// a load describes the image it returns. The first input byte chooses a crop
// of the top-left quarter (odd) or none (even).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/base64.hpp"
#include "core/tools/developer/image_codec.hpp"
#include "core/tools/developer/loaded_image.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace nuvex::tools::developer;
  if (size == 0) return 0;
  const bool crop = (data[0] & 1) != 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  std::optional<CropParams> rect;
  if (crop) {
    const auto format = detect_image_format(bytes);
    if (!format) return 0;
    auto pixels = decode_image(bytes, *format);
    if (!pixels) return 0;
    rect = CropParams{.x = 0, .y = 0, .width = (pixels->width + 1) / 2, .height = (pixels->height + 1) / 2};
  }
  auto image = load_image(bytes, rect);
  if (!image) return 0;
  NUVEX_FUZZ_CHECK(image->cropped == crop, bytes);
  NUVEX_FUZZ_CHECK(nuvex::base::base64_decode(image->data)->size() == image->bytes, bytes);
  if (rect) {
    NUVEX_FUZZ_CHECK(image->mime_type == "image/png", bytes);
    NUVEX_FUZZ_CHECK(image->width == rect->width && image->height == rect->height, bytes);
  } else {
    NUVEX_FUZZ_CHECK(image->width == image->original_width && image->height == image->original_height, bytes);
  }
  return 0;
}
