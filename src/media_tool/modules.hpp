#pragma once

// The jobs whose libraries are large run from modules of their own, which the
// program opens only for the job that needs them, so that each start loads
// the libraries of its job and no others: FFmpeg for the media jobs, Poppler
// for the PDF jobs, Tesseract and the image decoders for recognition. Each
// module exports one table of entry points under the name below; the program
// opens the modules from their folder beside its own.

#include <string>
#include <string_view>

#include "media_tool/confine.hpp"
#include "media_tool/failure.hpp"
#include "media_tool/invocation.hpp"
#include "media_tool/json_out.hpp"
#include "media_tool/picture.hpp"
#include "media_tool/slides_pdf.hpp"

namespace vestrel {

// FFmpeg: "inspect", "frames", "events" and "chunks" on the opened input;
// "assemble".
struct MediaModule {
  Result<Json> (*run_media)(const Invocation& job, Fd input);
  Result<Json> (*run_assemble)(const Invocation& job);
};

// Poppler: "pdf-read" and "pdf-ocr", the latter with the recognition the
// program hands in.
struct PdfModule {
  Result<Json> (*run_pdf)(const Invocation& job, Recognizer recognizer);
};

// Tesseract, stb and libwebp: "image-ocr", and the text of one picture.
struct OcrModule {
  Result<Json> (*run_image_ocr)(const Invocation& job);
  Recognizer recognize;
};

}  // namespace vestrel

#define VESTREL_MODULE_ENTRY extern "C" __attribute__((visibility("default")))
VESTREL_MODULE_ENTRY const vestrel::MediaModule vestrel_media_module;
VESTREL_MODULE_ENTRY const vestrel::PdfModule vestrel_pdf_module;
VESTREL_MODULE_ENTRY const vestrel::OcrModule vestrel_ocr_module;
