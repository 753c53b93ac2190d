#pragma once

// Images made at test time: PNG and JPEG with stb_image_write, WebP with
// libwebp's encoder, GIF and BMP written byte by byte. Every picture is the
// same gradient, so a crop can be checked pixel by pixel.

#include <stb_image.h>
#include <stb_image_write.h>
#include <webp/encode.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/base64.hpp"

namespace nuvex::test_images {

// RGB pixels: red grows with x, green with y.
inline std::vector<std::uint8_t> gradient(int width, int height) {
  std::vector<std::uint8_t> rgb;
  rgb.reserve(static_cast<std::size_t>(width * height * 3));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      rgb.push_back(static_cast<std::uint8_t>(x * 2));
      rgb.push_back(static_cast<std::uint8_t>(y * 3));
      rgb.push_back(static_cast<std::uint8_t>((x + y) & 0xff));
    }
  return rgb;
}

inline void append_to(void* context, void* data, int size) {
  static_cast<std::string*>(context)->append(static_cast<const char*>(data), static_cast<std::size_t>(size));
}

inline std::string png(int width, int height) {
  const auto rgb = gradient(width, height);
  std::string out;
  if (!stbi_write_png_to_func(append_to, &out, width, height, 3, rgb.data(), width * 3))
    throw std::runtime_error("png");
  return out;
}

inline std::string jpeg(int width, int height) {
  const auto rgb = gradient(width, height);
  std::string out;
  if (!stbi_write_jpg_to_func(append_to, &out, width, height, 3, rgb.data(), 90)) throw std::runtime_error("jpeg");
  return out;
}

// Lossless, so decoded pixels equal the gradient.
inline std::string webp(int width, int height) {
  const auto rgb = gradient(width, height);
  std::uint8_t* encoded = nullptr;
  const std::size_t size = WebPEncodeLosslessRGB(rgb.data(), width, height, width * 3, &encoded);
  if (size == 0) throw std::runtime_error("webp");
  std::string out(reinterpret_cast<const char*>(encoded), size);
  WebPFree(encoded);
  return out;
}

// A GIF of `width` x `height` pixels alternating between two colours. The
// LZW stream clears its table every two codes, so codes stay three bits wide
// and no compressor is needed.
inline std::string gif(int width, int height) {
  std::string out = "GIF89a";
  const auto u16 = [&](int v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>((v >> 8) & 0xff);
  };
  u16(width);
  u16(height);
  out += '\x80';  // a global table of two colours
  out += '\0';
  out += '\0';
  out += std::string("\x00\x00\x00\xff\xff\xff", 6);
  out += '\x2c';
  u16(0);
  u16(0);
  u16(width);
  u16(height);
  out += '\0';
  out += '\x02';  // minimum code size: clear is 4, end is 5
  std::vector<int> codes;
  for (int i = 0; i < width * height; ++i) {
    if (i % 2 == 0) codes.push_back(4);
    codes.push_back(i % 2);
  }
  codes.push_back(5);
  std::string packed;
  unsigned bits = 0;
  int used = 0;
  for (int code : codes) {
    bits |= static_cast<unsigned>(code) << used;
    used += 3;
    while (used >= 8) {
      packed += static_cast<char>(bits & 0xff);
      bits >>= 8;
      used -= 8;
    }
  }
  if (used > 0) packed += static_cast<char>(bits & 0xff);
  for (std::size_t at = 0; at < packed.size(); at += 255) {
    const std::string block = packed.substr(at, 255);
    out += static_cast<char>(block.size());
    out += block;
  }
  out += '\0';
  out += '\x3b';
  return out;
}

// A 1 x 1 24-bit BMP.
inline std::string bmp() {
  return std::string(
      "BM\x3a\x00\x00\x00\x00\x00\x00\x00\x36\x00\x00\x00"
      "\x28\x00\x00\x00\x01\x00\x00\x00\x01\x00\x00\x00\x01\x00\x18\x00"
      "\x00\x00\x00\x00\x04\x00\x00\x00\x13\x0b\x00\x00\x13\x0b\x00\x00"
      "\x00\x00\x00\x00\x00\x00\x00\x00\xff\x00\x00\x00",
      58);
}

struct Decoded {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

// The RGB pixels of Base64 image data.
inline Decoded decode_base64(const std::string& data) {
  const auto bytes = base::base64_decode(data);
  if (!bytes) throw std::runtime_error("base64");
  Decoded out;
  int channels = 0;
  stbi_uc* pixels = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(bytes->data()),
                                          static_cast<int>(bytes->size()), &out.width, &out.height, &channels, 3);
  if (!pixels) throw std::runtime_error(stbi_failure_reason());
  out.rgb.assign(pixels, pixels + out.width * out.height * 3);
  stbi_image_free(pixels);
  return out;
}

}  // namespace nuvex::test_images
