#pragma once

// Slide pictures made with ImageMagick and small PDFs written here: text
// pages in the standard Helvetica font, and pages that are one JPEG picture.

#include <filesystem>
#include <string>
#include <vector>

#include "fakes/temp_dir.hpp"
#include "media_tool/media_fixtures.hpp"

namespace vestrel::testing {

// A white 1280 x 720 slide with each of `lines` in large black letters.
inline void slide(const std::filesystem::path& path, const std::vector<std::string>& lines, std::string size = "1280x720") {
  std::vector<std::string> args = {"-size", size, "xc:white", "-font", "DejaVu-Sans", "-pointsize", "64", "-fill", "black"};
  int y = 200;
  for (const auto& line : lines) {
    args.insert(args.end(), {"-annotate", "+100+" + std::to_string(y), line});
    y += 160;
  }
  args.push_back(path.string());
  const Outcome run = run_program("convert", std::move(args));
  ASSERT_EQ(run.status, 0) << run.err;
}

struct PdfPage {
  std::vector<std::string> lines;  // Helvetica text, top down
  std::string jpeg;                // or one full-page picture
  int jpeg_width = 0;
  int jpeg_height = 0;
  double width = 595;
  double height = 842;
};

inline PdfPage text_page(std::vector<std::string> lines, double width = 595, double height = 842) {
  PdfPage page;
  page.lines = std::move(lines);
  page.width = width;
  page.height = height;
  return page;
}

// A page that is `jpeg` (of `width` x `height` pixels) drawn over all of it,
// with `lines` of text above it.
inline PdfPage picture_page(const std::string& jpeg, int width, int height, std::vector<std::string> lines = {}) {
  PdfPage page = text_page(std::move(lines));
  page.jpeg = jpeg;
  page.jpeg_width = width;
  page.jpeg_height = height;
  return page;
}

// A PDF file of `objects`, numbered from 1 in order; the first is the
// catalog.
inline std::string pdf_file(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (auto at : offsets) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", at);
    out += entry;
  }
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) +
         "\n%%EOF\n";
  return out;
}

inline std::string pdf(const std::vector<PdfPage>& pages) {
  std::vector<std::string> objects = {"", "", "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  std::string kids;
  for (const auto& page : pages) {
    std::string content;
    std::string resources = "/Font << /F1 3 0 R >>";
    if (!page.jpeg.empty()) {
      objects.push_back("<< /Type /XObject /Subtype /Image /Width " + std::to_string(page.jpeg_width) + " /Height " +
                        std::to_string(page.jpeg_height) +
                        " /ColorSpace /DeviceRGB /BitsPerComponent 8 /Filter /DCTDecode /Length " +
                        std::to_string(page.jpeg.size()) + " >>\nstream\n" + page.jpeg + "\nendstream");
      resources += " /XObject << /Im1 " + std::to_string(objects.size()) + " 0 R >>";
      content = "q " + std::to_string(page.width) + " 0 0 " + std::to_string(page.height) + " 0 0 cm /Im1 Do Q\n";
    }
    double y = page.height - 40;
    for (const auto& line : page.lines) {
      content += "BT /F1 2 Tf 20 " + std::to_string(y) + " Td (" + line + ") Tj ET\n";
      y -= 3;
    }
    objects.push_back("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "endstream");
    const std::size_t content_id = objects.size();
    objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(page.width) + " " +
                      std::to_string(page.height) + "] /Resources << " + resources + " >> /Contents " +
                      std::to_string(content_id) + " 0 R >>");
    kids += std::to_string(objects.size()) + " 0 R ";
  }
  objects[0] = "<< /Type /Catalog /Pages 2 0 R >>";
  objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>";
  return pdf_file(objects);
}

// One page whose content draws form X0, where each form Xk draws X(k+1)
// ten times, `levels` deep; the last form's content is `body` (Helvetica as
// /F1): 10^levels drawings of it from a file of a few kilobytes.
inline std::string nested_forms_pdf(int levels, const std::string& body) {
  const auto ref = [](int object) { return std::to_string(object) + " 0 R"; };
  const auto stream = [](const std::string& dict, const std::string& content) {
    return "<< " + dict + " /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream";
  };
  // Objects 1 to 4: catalog, page tree, page, its content; 5: the font;
  // then the forms, Xk as object 6 + k.
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /XObject << /X0 " + ref(6) +
          " >> >> /Contents 4 0 R >>",
      stream("", "/X0 Do"), "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  for (int k = 0; k < levels; ++k) {
    const std::string form = "/Type /XObject /Subtype /Form /BBox [0 0 200 200] ";
    if (k + 1 == levels) {
      objects.push_back(stream(form + "/Resources << /Font << /F1 " + ref(5) + " >> >>", body));
    } else {
      std::string content;
      for (int i = 0; i < 10; ++i) content += "/X" + std::to_string(k + 1) + " Do\n";
      objects.push_back(stream(form + "/Resources << /XObject << /X" + std::to_string(k + 1) + " " + ref(7 + k) + " >> >>",
                               content));
    }
  }
  return pdf_file(objects);
}

}  // namespace vestrel::testing
