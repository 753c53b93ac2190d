#pragma once

// Image bytes to pixels and back: the format told by the leading bytes,
// decoding with stb_image (PNG, JPEG, GIF) and libwebp (WebP, the first frame
// of an animation), cropping, and PNG encoding with stb_image_write.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "core/tools/developer/image_params.hpp"

namespace nuvex::tools::developer {

enum class ImageFormat { Png, Jpeg, Gif, Webp };

// The format whose signature `bytes` start with; nothing for any other
// content, other image formats included.
std::optional<ImageFormat> detect_image_format(std::string_view bytes);

// "image/png", "image/jpeg", "image/gif", "image/webp"; fails with the
// unsupported-format message for no format.
base::Result<std::string> mime_type(std::optional<ImageFormat> format);

// "unsupported image format; supported formats are png, jpeg, gif, and webp".
std::string unsupported_format_message();

// Rows of `width` pixels of `channels` bytes (1 grey, 2 grey and alpha,
// 3 RGB, 4 RGBA), top row first, without padding.
struct Pixels {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 0;
  std::vector<std::uint8_t> data;
};

// The largest decoded image, in bytes of pixels: a small compressed file can
// describe an enormous picture, which is refused before it is allocated.
inline constexpr std::uint64_t kMaxDecodedBytes = 512ull * 1024 * 1024;

// Decodes `bytes` as `format`. The error is the decoder's own text, or the
// refusal of a JPEG scan that names a Huffman table no DHT segment defined.
base::Result<Pixels> decode_image(std::string_view bytes, ImageFormat format);

// Checks, in this order: a zero width or height ("crop width and height must
// be greater than zero"), a far edge beyond 32 bits ("crop rectangle is out of
// bounds"), a far edge beyond the image ("crop rectangle WxH at X,Y exceeds
// image bounds IWxIH"). A rectangle ending on the image's edge fits.
base::Result<void> validate_crop(const CropParams& crop, std::uint32_t width, std::uint32_t height);

// The rectangle of `image` (already validated against it).
Pixels crop_pixels(const Pixels& image, const CropParams& crop);

// PNG bytes of `image`; the error is the encoder's text.
base::Result<std::string> encode_png(const Pixels& image);

}  // namespace nuvex::tools::developer
