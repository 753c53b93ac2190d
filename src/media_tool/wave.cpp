#include "media_tool/wave.hpp"

namespace vestrel {

namespace {

void put16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out += static_cast<char>((v >> shift) & 0xFF);
}

}  // namespace

std::string wave(std::string_view pcm, std::uint32_t sample_rate) {
  const auto bytes = static_cast<std::uint32_t>(pcm.size());
  std::string out;
  out.reserve(44 + pcm.size());
  out += "RIFF";
  put32(out, bytes + 36);
  out += "WAVEfmt ";
  put32(out, 16);
  put16(out, 1);
  put16(out, 1);
  put32(out, sample_rate);
  put32(out, sample_rate * 2);
  put16(out, 2);
  put16(out, 16);
  out += "data";
  put32(out, bytes);
  out += pcm;
  return out;
}

}  // namespace vestrel
