#include "core/tools/developer/image_codec.hpp"

#include <fmt/format.h>
#include <stb_image.h>
#include <stb_image_write.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <climits>
#include <cstring>
#include <memory>

namespace nuvex::tools::developer {

using base::Result;

namespace {

bool starts_with_bytes(std::string_view bytes, std::string_view prefix) { return bytes.starts_with(prefix); }

Result<void> check_decoded_size(std::uint64_t width, std::uint64_t height, int channels) {
  if (width == 0 || height == 0) return base::fail("image has no pixels");
  if (width * height * static_cast<std::uint64_t>(channels) > kMaxDecodedBytes)
    return base::fail(fmt::format("image of {}x{} pixels is too large to decode", width, height));
  return {};
}

unsigned byte_at(std::string_view bytes, std::size_t pos) { return static_cast<unsigned char>(bytes[pos]); }

// Refuses a JPEG whose scan names a Huffman table that no DHT segment before
// it defined: stb_image would decode it with tables it never filled. Walks
// the segments as the decoder does; anything it cannot follow is left to the
// decoder, which reports its own error.
Result<void> check_jpeg_huffman_tables(std::string_view bytes) {
  bool defined[2][4] = {};  // [DC, AC][table id]
  bool progressive = false;
  std::size_t pos = 2;  // past the start-of-image marker
  while (pos + 1 < bytes.size()) {
    if (byte_at(bytes, pos) != 0xff) return {};
    const unsigned marker = byte_at(bytes, pos + 1);
    if (marker == 0xff) {  // fill byte
      ++pos;
      continue;
    }
    pos += 2;
    if (marker == 0xd9) return {};                                       // end of image
    if (marker == 0x01 || (marker >= 0xd0 && marker <= 0xd8)) continue;  // no length
    if (pos + 2 > bytes.size()) return {};
    const std::size_t length = byte_at(bytes, pos) << 8 | byte_at(bytes, pos + 1);
    if (length < 2 || pos + length > bytes.size()) return {};
    std::string_view segment = bytes.substr(pos + 2, length - 2);
    pos += length;
    if (marker == 0xc2) progressive = true;
    if (marker == 0xc4) {
      while (!segment.empty()) {
        if (segment.size() < 17) return {};
        std::size_t values = 0;
        for (std::size_t i = 1; i <= 16; ++i) values += byte_at(segment, i);
        if (segment.size() < 17 + values) return {};
        const unsigned table_class = byte_at(segment, 0) >> 4;
        const unsigned id = byte_at(segment, 0) & 15;
        if (table_class <= 1 && id <= 3) defined[table_class][id] = true;
        segment.remove_prefix(17 + values);
      }
    } else if (marker == 0xda) {
      if (segment.empty()) return {};
      const std::size_t components = byte_at(segment, 0);
      if (segment.size() < 1 + 2 * components + 3) return {};
      const unsigned first_coefficient = byte_at(segment, 1 + 2 * components);
      const unsigned approximation_high = byte_at(segment, 3 + 2 * components) >> 4;
      // A progressive scan reads the DC table only in its first DC pass and
      // the AC table only in AC passes; a baseline scan reads both.
      const bool reads_dc = !progressive || (first_coefficient == 0 && approximation_high == 0);
      const bool reads_ac = !progressive || first_coefficient != 0;
      for (std::size_t k = 0; k < components; ++k) {
        const unsigned dc = byte_at(segment, 2 + 2 * k) >> 4;
        const unsigned ac = byte_at(segment, 2 + 2 * k) & 15;
        if ((reads_dc && dc <= 3 && !defined[0][dc]) || (reads_ac && ac <= 3 && !defined[1][ac]))
          return base::fail("JPEG scan uses a Huffman table that no DHT segment defines");
      }
      // The coded data runs to the next marker: 0xFF is followed by a
      // stuffed zero or a restart marker inside it.
      while (pos + 1 < bytes.size()) {
        if (byte_at(bytes, pos) == 0xff) {
          const unsigned next = byte_at(bytes, pos + 1);
          if (next != 0x00 && (next < 0xd0 || next > 0xd7)) break;
          ++pos;
        }
        ++pos;
      }
    }
  }
  return {};
}

Result<Pixels> decode_with_stb(std::string_view bytes) {
  if (bytes.size() > static_cast<std::size_t>(INT_MAX)) return base::fail("image data is too large");
  const auto* data = reinterpret_cast<const stbi_uc*>(bytes.data());
  const int length = static_cast<int>(bytes.size());
  int width = 0;
  int height = 0;
  int channels = 0;
  if (!stbi_info_from_memory(data, length, &width, &height, &channels)) return base::fail(stbi_failure_reason());
  NUVEX_TRY(check_decoded_size(static_cast<std::uint64_t>(width), static_cast<std::uint64_t>(height), 4));
  std::unique_ptr<stbi_uc, decltype(&stbi_image_free)> pixels(
      stbi_load_from_memory(data, length, &width, &height, &channels, 0), &stbi_image_free);
  if (!pixels) return base::fail(stbi_failure_reason());
  Pixels out{.width = static_cast<std::uint32_t>(width),
             .height = static_cast<std::uint32_t>(height),
             .channels = channels,
             .data = {}};
  const auto* begin = pixels.get();
  out.data.assign(begin, begin + static_cast<std::size_t>(width) * static_cast<std::size_t>(height) *
                                     static_cast<std::size_t>(channels));
  return out;
}

std::string webp_status_text(VP8StatusCode status) {
  switch (status) {
    case VP8_STATUS_OUT_OF_MEMORY: return "out of memory";
    case VP8_STATUS_INVALID_PARAM: return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR: return "invalid WebP bitstream";
    case VP8_STATUS_UNSUPPORTED_FEATURE: return "unsupported WebP feature";
    case VP8_STATUS_SUSPENDED: return "decoding suspended";
    case VP8_STATUS_USER_ABORT: return "decoding aborted";
    case VP8_STATUS_NOT_ENOUGH_DATA: return "truncated WebP data";
    case VP8_STATUS_OK: break;
  }
  return "WebP decoding failed";
}

// The first frame of an animation, composed on its canvas.
Result<Pixels> decode_webp_animation(std::string_view bytes) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) return base::fail("WebP decoder version mismatch");
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const WebPData data{reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
  std::unique_ptr<WebPAnimDecoder, decltype(&WebPAnimDecoderDelete)> decoder(WebPAnimDecoderNew(&data, &options),
                                                                             &WebPAnimDecoderDelete);
  if (!decoder) return base::fail("invalid animated WebP data");
  WebPAnimInfo info;
  if (!WebPAnimDecoderGetInfo(decoder.get(), &info)) return base::fail("invalid animated WebP data");
  NUVEX_TRY(check_decoded_size(info.canvas_width, info.canvas_height, 4));
  std::uint8_t* frame = nullptr;
  int timestamp = 0;
  if (!WebPAnimDecoderGetNext(decoder.get(), &frame, &timestamp) || !frame)
    return base::fail("invalid animated WebP frame");
  Pixels out{.width = info.canvas_width, .height = info.canvas_height, .channels = 4, .data = {}};
  out.data.assign(frame, frame + std::size_t{info.canvas_width} * info.canvas_height * 4);
  return out;
}

Result<Pixels> decode_webp(std::string_view bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  WebPBitstreamFeatures features;
  if (const VP8StatusCode status = WebPGetFeatures(data, bytes.size(), &features); status != VP8_STATUS_OK)
    return base::fail(webp_status_text(status));
  if (features.has_animation) return decode_webp_animation(bytes);
  const int channels = features.has_alpha ? 4 : 3;
  NUVEX_TRY(check_decoded_size(static_cast<std::uint64_t>(features.width), static_cast<std::uint64_t>(features.height),
                               channels));
  Pixels out{.width = static_cast<std::uint32_t>(features.width),
             .height = static_cast<std::uint32_t>(features.height),
             .channels = channels,
             .data = {}};
  const std::size_t stride = std::size_t{out.width} * static_cast<std::size_t>(channels);
  out.data.resize(stride * out.height);
  const auto decoded =
      channels == 4 ? WebPDecodeRGBAInto(data, bytes.size(), out.data.data(), out.data.size(), static_cast<int>(stride))
                    : WebPDecodeRGBInto(data, bytes.size(), out.data.data(), out.data.size(), static_cast<int>(stride));
  if (!decoded) return base::fail("invalid WebP image data");
  return out;
}

}  // namespace

std::optional<ImageFormat> detect_image_format(std::string_view bytes) {
  if (starts_with_bytes(bytes, std::string_view("\x89PNG\r\n\x1a\n", 8))) return ImageFormat::Png;
  if (starts_with_bytes(bytes, "\xff\xd8\xff")) return ImageFormat::Jpeg;
  if (starts_with_bytes(bytes, "GIF87a") || starts_with_bytes(bytes, "GIF89a")) return ImageFormat::Gif;
  if (bytes.size() >= 12 && starts_with_bytes(bytes, "RIFF") && bytes.substr(8, 4) == "WEBP") return ImageFormat::Webp;
  return std::nullopt;
}

std::string unsupported_format_message() {
  return "unsupported image format; supported formats are png, jpeg, gif, and webp";
}

Result<std::string> mime_type(std::optional<ImageFormat> format) {
  if (!format) return base::fail(unsupported_format_message());
  switch (*format) {
    case ImageFormat::Png: return "image/png";
    case ImageFormat::Jpeg: return "image/jpeg";
    case ImageFormat::Gif: return "image/gif";
    case ImageFormat::Webp: return "image/webp";
  }
  return base::fail(unsupported_format_message());
}

Result<Pixels> decode_image(std::string_view bytes, ImageFormat format) {
  if (format == ImageFormat::Webp) return decode_webp(bytes);
  if (format == ImageFormat::Jpeg) NUVEX_TRY(check_jpeg_huffman_tables(bytes));
  return decode_with_stb(bytes);
}

Result<void> validate_crop(const CropParams& crop, std::uint32_t width, std::uint32_t height) {
  if (crop.width == 0 || crop.height == 0) return base::fail("crop width and height must be greater than zero");
  const std::uint64_t right = std::uint64_t{crop.x} + crop.width;
  const std::uint64_t bottom = std::uint64_t{crop.y} + crop.height;
  if (right > UINT32_MAX || bottom > UINT32_MAX) return base::fail("crop rectangle is out of bounds");
  if (right > width || bottom > height)
    return base::fail(fmt::format("crop rectangle {}x{} at {},{} exceeds image bounds {}x{}", crop.width, crop.height,
                                  crop.x, crop.y, width, height));
  return {};
}

Pixels crop_pixels(const Pixels& image, const CropParams& crop) {
  const std::size_t channels = static_cast<std::size_t>(image.channels);
  const std::size_t source_stride = std::size_t{image.width} * channels;
  const std::size_t row = std::size_t{crop.width} * channels;
  Pixels out{.width = crop.width, .height = crop.height, .channels = image.channels, .data = {}};
  out.data.resize(row * crop.height);
  for (std::size_t y = 0; y < crop.height; ++y)
    std::memcpy(out.data.data() + y * row,
                image.data.data() + (std::size_t{crop.y} + y) * source_stride + std::size_t{crop.x} * channels, row);
  return out;
}

Result<std::string> encode_png(const Pixels& image) {
  const std::size_t stride = std::size_t{image.width} * static_cast<std::size_t>(image.channels);
  if (image.width > INT_MAX || image.height > INT_MAX || stride > INT_MAX)
    return base::fail("image is too large for the PNG encoder");
  std::string out;
  const auto append = [](void* context, void* data, int size) {
    static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
  };
  if (!stbi_write_png_to_func(append, &out, static_cast<int>(image.width), static_cast<int>(image.height),
                              image.channels, image.data.data(), static_cast<int>(stride)))
    return base::fail("PNG encoding failed");
  return out;
}

}  // namespace nuvex::tools::developer
