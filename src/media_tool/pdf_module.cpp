#include "media_tool/modules.hpp"
#include "media_tool/slides_pdf.hpp"

const vestrel::PdfModule vestrel_pdf_module{vestrel::run_pdf};
