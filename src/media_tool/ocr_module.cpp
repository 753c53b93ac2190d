#include "media_tool/modules.hpp"
#include "media_tool/ocr.hpp"
#include "media_tool/slide_image.hpp"

const vestrel::OcrModule vestrel_ocr_module{
    vestrel::run_image_ocr, vestrel::recognize_slide_text};
