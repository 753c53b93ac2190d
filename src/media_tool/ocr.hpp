#pragma once

// Text recognition of one slide picture, in Russian and English: by the
// Tesseract program of an "ocr-runtime" folder beside the program when that
// folder can be trusted, otherwise by the Tesseract library in process.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "media_tool/failure.hpp"
#include "media_tool/picture.hpp"

namespace vestrel {

// The most a bundled Tesseract may write, and how long it may run.
inline constexpr std::size_t kOcrOutputLimit = 1048576;
inline constexpr std::chrono::seconds kOcrTimeLimit{300};

// The "ocr-runtime" folder beside the program started as `program` (its
// links resolved), when its "bin/tesseract" is a regular executable file and
// it, "bin" and the folder are owned by the effective user or root and
// writable by nobody else; empty otherwise.
std::string trusted_ocr_runtime(std::string_view program);

// What a program wrote to its standard output, when it exited with status
// 0 within `time_limit` having written at most `output_limit` bytes of UTF-8.
// It is started as "bin/tesseract" of `runtime` with `args`, its standard
// input and error on the null device. Reading stops at the first byte past
// the limit and the program is killed then, or when the time is up.
Result<std::string> run_bundled(const std::string& runtime, const std::vector<std::string>& args,
                                std::size_t output_limit, std::chrono::milliseconds time_limit);

// The text of `picture`: its lines joined by "\n", no line feed after the
// last; Tesseract's own output unchanged when the bundled program reads it.
Result<std::string> recognize_slide_text(const Picture& picture, std::string_view program);

}  // namespace vestrel
