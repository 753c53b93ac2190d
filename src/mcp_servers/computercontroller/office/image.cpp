// stb is compiled into this file alone with static linkage, so the other
// copy the agent's own image tools carry cannot clash with it. Third-party
// code: the build compiles this file without warnings.
#include "mcp_servers/computercontroller/office/image.hpp"

#include <cstdlib>
#include <cstring>

// Zeroed allocations: a malformed file can make the decoder read state it
// never filled; zeroed, such state decodes as a flat picture.
#define STBI_MALLOC(size) std::calloc(1, (size))
#define STBI_REALLOC(block, size) std::realloc((block), (size))
#define STBI_FREE(block) std::free(block)
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_GIF
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#include <stb_image.h>

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#define STBI_WRITE_NO_STDIO
#include <stb_image_write.h>

#include <fmt/format.h>

namespace nuvex::mcp_servers::computercontroller::office {

namespace {

void append_bytes(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

std::string decoder_reason() {
  const char* reason = stbi_failure_reason();
  return reason ? reason : "unknown image format";
}

}  // namespace

base::Result<ImageSize> image_size(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT32_MAX)) return base::fail("image file too large");
  int width = 0, height = 0, components = 0;
  if (!stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()), &width,
                             &height, &components))
    return base::fail(decoder_reason());
  if (width <= 0 || height <= 0) return base::fail("image has no pixels");
  return ImageSize{width, height};
}

base::Result<ImageSize> decoded_image_size(std::string_view bytes) {
  ImageSize size = NUVEX_TRY(image_size(bytes));
  if (static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height) > kMaxImagePixels)
    return base::fail(fmt::format("image of {}x{} pixels is too large", size.width, size.height));
  int width = 0, height = 0, components = 0;
  stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                                          &width, &height, &components, 0);
  if (!pixels) return base::fail(decoder_reason());
  stbi_image_free(pixels);
  return ImageSize{width, height};
}

base::Result<std::string> convert_to_png(std::string_view bytes) {
  ImageSize size = NUVEX_TRY(image_size(bytes));
  if (static_cast<std::uint64_t>(size.width) * static_cast<std::uint64_t>(size.height) > kMaxImagePixels)
    return base::fail(fmt::format("image of {}x{} pixels is too large", size.width, size.height));
  int width = 0, height = 0, components = 0;
  stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes.data()), static_cast<int>(bytes.size()),
                                          &width, &height, &components, 0);
  if (!pixels) return base::fail(decoder_reason());
  std::string out;
  int ok = stbi_write_png_to_func(append_bytes, &out, width, height, components, pixels, width * components);
  stbi_image_free(pixels);
  if (!ok) return base::fail("the PNG encoder failed");
  return out;
}

base::Result<std::string> encode_png(std::string_view samples, int width, int height, int components) {
  if (width <= 0 || height <= 0 || (components != 1 && components != 3)) return base::fail("no PNG for these samples");
  auto needed = static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) * static_cast<std::uint64_t>(components);
  if (static_cast<std::uint64_t>(width) * static_cast<std::uint64_t>(height) > kMaxImagePixels || needed > INT32_MAX)
    return base::fail("image too large");
  if (samples.size() < needed) return base::fail("fewer samples than the image's size needs");
  std::string out;
  if (!stbi_write_png_to_func(append_bytes, &out, width, height, components, samples.data(), width * components))
    return base::fail("the PNG encoder failed");
  return out;
}

}  // namespace nuvex::mcp_servers::computercontroller::office
