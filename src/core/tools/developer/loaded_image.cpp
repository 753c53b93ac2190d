#include "core/tools/developer/loaded_image.hpp"

#include <fmt/format.h>

#include "base/base64.hpp"
#include "core/tools/developer/image_codec.hpp"

namespace nuvex::tools::developer {

using base::Result;

std::string LoadedImage::summary(std::string_view source) const {
  std::string text =
      fmt::format("Loaded image from {} ({} bytes, {}, {}x{}).", source, bytes, mime_type, width, height);
  if (cropped) text += fmt::format(" Cropped from {}x{} to {}x{}.", original_width, original_height, width, height);
  return text;
}

Result<void> ensure_size_limit(std::uint64_t size, std::uint64_t limit) {
  if (size > limit) return base::fail(fmt::format("image is too large: {} bytes exceeds {} byte limit", size, limit));
  return {};
}

Result<void> ensure_image_size(std::uint64_t size) { return ensure_size_limit(size, kMaxImageBytes); }

Result<LoadedImage> load_image(std::string_view bytes, const std::optional<CropParams>& crop) {
  NUVEX_TRY(ensure_image_size(bytes.size()));
  const auto format = detect_image_format(bytes);
  std::string type = NUVEX_TRY(mime_type(format));
  auto pixels = decode_image(bytes, *format);
  if (!pixels) return base::fail("failed to decode image: " + pixels.error().message());

  LoadedImage image;
  image.original_width = pixels->width;
  image.original_height = pixels->height;
  if (!crop) {
    image.data = base::base64_encode(bytes);
    image.mime_type = std::move(type);
    image.bytes = bytes.size();
    image.width = pixels->width;
    image.height = pixels->height;
    return image;
  }
  NUVEX_TRY(validate_crop(*crop, pixels->width, pixels->height));
  const Pixels cut = crop_pixels(*pixels, *crop);
  pixels->data = std::vector<std::uint8_t>();  // frees the source's pixels before encoding
  auto png = encode_png(cut);
  if (!png) return base::fail("failed to encode cropped image: " + png.error().message());
  NUVEX_TRY(ensure_image_size(png->size()));
  image.data = base::base64_encode(*png);
  image.mime_type = "image/png";
  image.bytes = png->size();
  image.width = cut.width;
  image.height = cut.height;
  image.cropped = true;
  return image;
}

}  // namespace nuvex::tools::developer
