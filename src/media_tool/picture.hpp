#pragma once

// The picture the frame, slide and recognition code hand each other.

#include <cstdint>
#include <vector>

namespace vestrel {

// An 8-bit RGB picture, rows without padding.
struct Picture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;
};

}  // namespace vestrel
