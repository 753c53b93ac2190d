#pragma once

// The WAV file of one audio piece: a 44-byte header declaring one channel of
// 16-bit little-endian PCM, then the PCM bytes unchanged.

#include <cstdint>
#include <string>
#include <string_view>

namespace vestrel {

std::string wave(std::string_view pcm, std::uint32_t sample_rate = 16000);

}  // namespace vestrel
