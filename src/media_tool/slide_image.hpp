#pragma once

// Mode "image-ocr": the text of one slide picture (PNG, JPEG or WebP) inside
// the project root.

#include "media_tool/failure.hpp"
#include "media_tool/invocation.hpp"
#include "media_tool/json_out.hpp"

namespace vestrel {

Result<Json> run_image_ocr(const Invocation& job);

}  // namespace vestrel
