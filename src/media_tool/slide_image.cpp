#include "media_tool/slide_image.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include <stb_image.h>
#include <webp/decode.h>

#include "media_tool/confine.hpp"
#include "media_tool/ocr.hpp"
#include "media_tool/picture.hpp"
#include "media_tool/read_input.hpp"

namespace vestrel {

namespace {

constexpr std::size_t kImageBytes = 20971520;
constexpr long long kSideLimit = 15000;
constexpr long long kPixelLimit = 50000000;

// A slide picture composed over white, as 8-bit RGB.
Picture over_white(const std::uint8_t* rgba, int width, int height) {
  Picture p{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  for (std::size_t i = 0; i < pixels; ++i) {
    const unsigned a = rgba[i * 4 + 3];
    for (int k = 0; k < 3; ++k)
      p.rgb[i * 3 + k] = static_cast<std::uint8_t>((rgba[i * 4 + k] * a + 255 * (255 - a) + 127) / 255);
  }
  return p;
}

}  // namespace

Result<Json> run_image_ocr(const Invocation& job) {
  const std::string ext = lowercase_extension(job.input);
  const bool image = ext == "png" || ext == "jpg" || ext == "jpeg" || ext == "webp";
  if (!inside(job.root.path(), job.input) || !image) return fail("Local slide image required");
  auto fd = open_regular(job.root, job.input);
  if (!fd) {
    if (fd.error().kind == WalkError::System) return fail(system_error_text(fd.error().error));
    return fail("Local slide image required");
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return fail(system_error_text(errno));
  if (static_cast<std::uint64_t>(st.st_size) > kImageBytes) return fail("Slide image exceeds20MiB or is invalid");
  const std::string bytes = VESTREL_TRY(read_all(*fd, kImageBytes));
  if (bytes.size() > kImageBytes) return fail("Slide image exceeds20MiB or is invalid");

  // The size is read from the header and judged before a pixel is decoded.
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  int width = 0;
  int height = 0;
  int channels = 0;
  const bool webp = WebPGetInfo(data, bytes.size(), &width, &height) != 0;
  if (!webp && stbi_info_from_memory(data, static_cast<int>(bytes.size()), &width, &height, &channels) == 0)
    return fail("Slide image exceeds20MiB or is invalid");
  if (width <= 0 || height <= 0 || width > kSideLimit || height > kSideLimit ||
      static_cast<long long>(width) * height > kPixelLimit)
    return fail("Slide image is too large");

  Picture picture;
  if (webp) {
    std::unique_ptr<std::uint8_t, void (*)(void*)> rgba(WebPDecodeRGBA(data, bytes.size(), &width, &height), WebPFree);
    if (!rgba) return fail("Slide image exceeds20MiB or is invalid");
    picture = over_white(rgba.get(), width, height);
  } else {
    std::unique_ptr<stbi_uc, void (*)(void*)> rgba(
        stbi_load_from_memory(data, static_cast<int>(bytes.size()), &width, &height, &channels, 4), stbi_image_free);
    if (!rgba) return fail("Slide image exceeds20MiB or is invalid");
    picture = over_white(rgba.get(), width, height);
  }
  Json result = Json::object();
  result["text"] = VESTREL_TRY(recognize_slide_text(picture, job.program));
  result["recognized"] = true;
  result["local"] = true;
  return result;
}

}  // namespace vestrel

