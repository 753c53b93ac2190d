#pragma once

// An image as `read_image` returns it: the bytes to hand over (the source's
// own, or a PNG of the crop), their media type and the sizes the summary
// names.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/tools/developer/image_params.hpp"

namespace nuvex::tools::developer {

struct LoadedImage {
  std::string data;         // Base64, standard alphabet with padding
  std::string mime_type;    // image/png, image/jpeg, image/gif or image/webp
  std::uint64_t bytes = 0;  // size of the returned image before Base64
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t original_width = 0;
  std::uint32_t original_height = 0;
  bool cropped = false;

  // "Loaded image from <source> (<bytes> bytes, <type>, <w>x<h>)." and, for a
  // crop, " Cropped from <ow>x<oh> to <w>x<h>.".
  std::string summary(std::string_view source) const;
};

// "image is too large: <size> bytes exceeds <limit> byte limit" when `size`
// exceeds `limit`.
base::Result<void> ensure_size_limit(std::uint64_t size, std::uint64_t limit);
// The same against kMaxImageBytes.
base::Result<void> ensure_image_size(std::uint64_t size);

// Checks the size, detects the format from the leading bytes, decodes, and
// crops when asked (the crop re-encoded as PNG).
base::Result<LoadedImage> load_image(std::string_view bytes, const std::optional<CropParams>& crop);

}  // namespace nuvex::tools::developer
