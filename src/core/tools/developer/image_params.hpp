#pragma once

// The arguments of the developer extension's `read_image` tool, their
// reading from JSON and their schema, and the size limit every image is held
// to.

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "base/json.hpp"
#include "base/record.hpp"

namespace nuvex::tools::developer {

inline constexpr std::uint64_t kMaxImageBytes = 20971520;  // 20 MiB

// A rectangle in pixels, measured from the top-left corner.
struct CropParams {
  std::uint32_t x = 0;
  std::uint32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const CropParams&) const = default;
};

// The arguments of `read_image`.
struct ImageReadParams {
  std::string source;  // a local path or an http, https or file URL
  std::optional<CropParams> crop{};
  bool operator==(const ImageReadParams&) const = default;
};

base::Json to_json(const CropParams& crop);
base::Result<CropParams> from_json(base::Json& value, base::Tag<CropParams>);
base::Result<ImageReadParams> from_json(base::Json& value, base::Tag<ImageReadParams>);

// The tool's input schema: ImageReadParams with CropParams under "$defs".
base::Json image_read_params_schema();

}  // namespace nuvex::tools::developer
