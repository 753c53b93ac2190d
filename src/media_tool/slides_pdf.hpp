#pragma once

// Modes "pdf-read" and "pdf-ocr": the text of each page of a PDF, recognised
// from the rendered page where the page holds next to none of its own.

#include <cstddef>
#include <string>
#include <string_view>

#include "media_tool/failure.hpp"
#include "media_tool/invocation.hpp"
#include "media_tool/json_out.hpp"
#include "media_tool/picture.hpp"

namespace vestrel {

// `text` with white space and line breaks taken from both ends.
std::string trim_text(std::string_view text);

// The number of user-perceived characters in UTF-8 `text`.
std::size_t grapheme_count(std::string_view text);

// The first `count` user-perceived characters of UTF-8 `text`.
std::string first_graphemes(std::string_view text, std::size_t count);

// The scale a page of `width` x `height` points is rendered at for
// recognition: its long side at most 1800 pixels, never above twice its size.
double render_scale(double width, double height);

// The text of a page picture (`recognize_slide_text`), handed in by the
// caller, so that reading a PDF's own text loads nothing for recognition.
using Recognizer = Result<std::string> (*)(const Picture& picture, std::string_view program);

// "pdf-read" without a recognizer, "pdf-ocr" with one.
Result<Json> run_pdf(const Invocation& job, Recognizer recognizer);

}  // namespace vestrel
