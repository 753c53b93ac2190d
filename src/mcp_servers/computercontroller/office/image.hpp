#pragma once

// Pictures for documents: the size of an image, an image re-encoded as PNG,
// and raw 8-bit samples written as PNG, over stb's decoder and PNG writer.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace nuvex::mcp_servers::computercontroller::office {

// The most pixels an image may have to be decoded (a small file can claim
// a huge picture).
inline constexpr std::uint64_t kMaxImagePixels = 100'000'000;

struct ImageSize {
  int width = 0;
  int height = 0;
};

// The pixel size of the PNG, JPEG, GIF or BMP image in `bytes`, read from its
// header; the decoder's reason when it is no such image.
base::Result<ImageSize> image_size(std::string_view bytes);

// The pixel size of the image in `bytes`, decoded in full so that a damaged
// file is found out.
base::Result<ImageSize> decoded_image_size(std::string_view bytes);

// The image decoded and written as PNG.
base::Result<std::string> convert_to_png(std::string_view bytes);

// `width` x `height` samples of `components` bytes each (1 grey, 3 RGB), row
// by row without padding, as a PNG file.
base::Result<std::string> encode_png(std::string_view samples, int width, int height, int components);

}  // namespace nuvex::mcp_servers::computercontroller::office
