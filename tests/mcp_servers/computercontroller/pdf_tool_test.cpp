#include "mcp_servers/computercontroller/pdf/pdf_tool.hpp"

#include <sys/stat.h>
#include <zlib.h>

#include <chrono>


#include <gtest/gtest.h>

#include "base/regex.hpp"
#include "fakes/temp_dir.hpp"
#include "mcp_servers/computercontroller/office_fixtures.hpp"

namespace nuvex::mcp_servers::computercontroller {
namespace {

using base::Json;
using testing::call;

// A PDF of the given objects (numbered from 1, object 1 the catalog) with a
// correct cross-reference table.
std::string make_pdf(const std::vector<std::string>& objects) {
  std::string out = "%PDF-1.7\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  std::size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objects.size() + 1);
  for (std::size_t offset : offsets) out += fmt::format("{:010} 00000 n \n", offset);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objects.size() + 1, xref);
  return out;
}

std::string stream(std::string_view dict, std::string_view data) {
  return fmt::format("<< {} /Length {} >>\nstream\n{}\nendstream", dict, data.size(), data);
}

std::string deflated(std::string_view data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()));
  out.resize(size);
  return out;
}

// `bytes` zero bytes deflated without holding them.
std::string deflated_zeros(std::size_t bytes) {
  z_stream z{};
  deflateInit(&z, 1);
  std::string zeros(1 << 20, '\0');
  std::string out;
  char buffer[1 << 16];
  std::size_t left = bytes;
  int flush = Z_NO_FLUSH;
  do {
    std::size_t chunk = std::min(left, zeros.size());
    left -= chunk;
    flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(zeros.data());
    z.avail_in = static_cast<uInt>(chunk);
    do {
      z.next_out = reinterpret_cast<Bytef*>(buffer);
      z.avail_out = sizeof buffer;
      deflate(&z, flush);
      out.append(buffer, sizeof buffer - z.avail_out);
    } while (z.avail_out == 0);
  } while (flush != Z_FINISH);
  deflateEnd(&z);
  return out;
}

const std::string kJpeg = "\xFF\xD8\xFF\xE0 not really a picture \xFF\xD9";

class PdfToolTest : public ::testing::Test {
 protected:
  testing::Answer run(const char* operation, const std::filesystem::path& pdf) {
    return call(tool, {{"path", pdf.string()}, {"operation", operation}});
  }
  std::filesystem::path write(const char* name, const std::string& bytes) {
    fakes::write_file(dir.path() / name, bytes);
    return dir.path() / name;
  }

  fakes::TempDir dir{"pdf-tool"};
  std::filesystem::path cache = dir.path() / "cache";
  std::filesystem::path images = cache / "pdf_images";
  mcp::ServerTool tool = make_pdf_tool(cache);
};

TEST_F(PdfToolTest, TextOfEmbeddedSubsetFontsPageByPage) {
  std::filesystem::path pdf = dir.path() / "fonts.pdf";
  testing::run_node({"make-pdf", pdf.string(), "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf"});
  EXPECT_EQ(run("extract_text", pdf).text,
            "Extracted text from PDF:\n\nPage 1:\nGrüße aus Köln\nPage 2:\nSecond page\n");

  // pdf-lib's PNG: an 8-bit DeviceRGB Flate image, saved as a real PNG.
  testing::Answer a = run("extract_images", pdf);
  ASSERT_TRUE(a.ok) << a.text;
  const auto saved = base::Regex::compile(
                         "^Found 1 images:\nSaved image to: (.*/page2_obj[0-9]+_[A-Za-z0-9-]+\\.png) \\(2x2, 8 bits per component\\)$")
                         .value();
  const auto m = saved.find(a.text);
  ASSERT_TRUE(m) << a.text;
  std::string png = fakes::read_file(std::string(*m->group(1)));
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_EQ(png.substr(16, 8), std::string("\0\0\0\x02\0\0\0\x02", 8));  // width, height
}

TEST_F(PdfToolTest, PagesWhoseContentIsAnArrayOfStreams) {
  std::filesystem::path pdf = write("array.pdf", make_pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 100] /Contents [4 0 R 5 0 R]"
      " /Resources << /Font << /F1 6 0 R >> >> >>",
      stream("", "BT /F1 12 Tf 10 50 Td (Hello) Tj ET"),
      stream("", "BT /F1 12 Tf 60 50 Td (there) Tj ET"),
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  }));
  // Both streams count, their words in the order they are drawn.
  EXPECT_EQ(run("extract_text", pdf).text, "Extracted text from PDF:\n\nPage 1:\nHello there\n");
}

TEST_F(PdfToolTest, SavesImagesUnderSafeNamesWithInheritedResources) {
  std::string gray = deflated(std::string("\x00\xFF", 2));
  std::filesystem::path pdf = write("images.pdf", make_pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      // The resources sit on the page tree and both pages inherit them.
      "<< /Type /Pages /Kids [3 0 R 4 0 R] /Count 2 /Resources << /XObject << /Im0 5 0 R "
      "/Im#2F..#2F..#2Fevil 6 0 R /..hidden 7 0 R /Fm0 8 0 R >> >> >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Resources << /XObject << /G 9 0 R /Im0 5 0 R >> >> >>",
      stream("/Type /XObject /Subtype /Image /Width 4 /Height 3 /BitsPerComponent 8 /ColorSpace /DeviceRGB /Filter /DCTDecode", kJpeg),
      stream("/Type /XObject /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 8 /ColorSpace /DeviceGray", "A"),
      stream("/Type /XObject /Subtype /Image /Width 1 /Height 1 /BitsPerComponent 1 /ColorSpace /DeviceGray", "B"),
      stream("/Type /XObject /Subtype /Form /BBox [0 0 1 1]", ""),
      stream("/Type /XObject /Subtype /Image /Width 2 /Height 1 /BitsPerComponent 8 /ColorSpace /DeviceGray /Filter /FlateDecode", gray),
  }));
  // A link where an image goes must be replaced, not written through.
  std::filesystem::create_directories(images);
  fakes::write_file(dir.path() / "outside.txt", "untouched");
  std::filesystem::create_symlink(dir.path() / "outside.txt", images / "page1_obj5_Im0.jpg");

  testing::Answer a = run("extract_images", pdf);
  std::string folder = images.string();
  // Page 2's own resources stand in for the inherited ones; an image drawn
  // on two pages is saved for each.
  EXPECT_EQ(a.text, "Found 5 images:\n"
                    "Saved image to: " + folder + "/page1_obj7_hidden.raw (1x1, 1 bits per component)\n"
                    "Saved image to: " + folder + "/page1_obj6_Im....evil.raw (1x1, 8 bits per component)\n"
                    "Saved image to: " + folder + "/page1_obj5_Im0.jpg (4x3, 8 bits per component)\n"
                    "Saved image to: " + folder + "/page2_obj9_G.png (2x1, 8 bits per component)\n"
                    "Saved image to: " + folder + "/page2_obj5_Im0.jpg (4x3, 8 bits per component)")
      << a.text;
  EXPECT_EQ(fakes::read_file(dir.path() / "outside.txt"), "untouched");
  EXPECT_FALSE(std::filesystem::is_symlink(images / "page1_obj5_Im0.jpg"));
  EXPECT_EQ(fakes::read_file(images / "page1_obj5_Im0.jpg"), kJpeg);
  EXPECT_EQ(fakes::read_file(images / "page1_obj6_Im....evil.raw"), "A");
  EXPECT_TRUE(fakes::read_file(images / "page2_obj9_G.png").starts_with("\x89PNG"));
  EXPECT_EQ(fakes::list_dir(images).size(), 5u);
}

TEST_F(PdfToolTest, JpegBehindOtherFiltersIsSavedEncoded) {
  std::filesystem::path pdf = write("layers.pdf", make_pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Resources << /XObject << /J 4 0 R /K 5 0 R >> >> >>",
      stream("/Type /XObject /Subtype /Image /Width 4 /Height 3 /BitsPerComponent 8 /ColorSpace /DeviceRGB "
             "/Filter [/FlateDecode /DCTDecode]",
             deflated(kJpeg)),
      stream("/Type /XObject /Subtype /Image /Width 4 /Height 3 /BitsPerComponent 8 /ColorSpace /DeviceRGB "
             "/Filter /JPXDecode",
             "jp2 bytes"),
  }));
  testing::Answer a = run("extract_images", pdf);
  EXPECT_TRUE(a.text.starts_with("Found 2 images:\n")) << a.text;
  EXPECT_EQ(fakes::read_file(images / "page1_obj4_J.jpg"), kJpeg);
  EXPECT_EQ(fakes::read_file(images / "page1_obj5_K.jp2"), "jp2 bytes");
}

TEST_F(PdfToolTest, StructuralFaultsAndEmptyDocuments) {
  std::filesystem::path no_resources = write("nores.pdf", make_pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] >>",
  }));
  testing::Answer a = run("extract_images", no_resources);
  EXPECT_EQ(a.code, -32603);
  EXPECT_TRUE(a.text.starts_with("Failed to get Resources: ")) << a.text;

  std::filesystem::path direct = write("direct.pdf", make_pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Resources << /XObject << /X << /A 1 >> >> >> >>",
  }));
  EXPECT_EQ(run("extract_images", direct).text, "Failed to get XObject reference");

  std::filesystem::path plain = write("plain.pdf", make_pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Resources << >> >>",
  }));
  EXPECT_EQ(run("extract_images", plain).text, "No images found in PDF");
  EXPECT_EQ(run("extract_text", plain).text, "Extracted text from PDF:\n\nPage 1:\n\n");

  std::filesystem::path empty = write("empty.pdf", make_pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [] /Count 0 >>",
  }));
  EXPECT_EQ(run("extract_text", empty).text, "No text found in PDF");
  EXPECT_EQ(run("extract_images", empty).text, "No images found in PDF");

  for (const char* operation : {"extract_text", "extract_images"}) {
    EXPECT_EQ(run(operation, dir.path() / "missing.pdf").text, "Failed to open PDF file: No such file or directory");
    // A pipe with no writer, and an endless device behind a link, both
    // under a document's name: refused at once, not waited on or read.
    for (const std::string_view name : {"pipe.pdf", "zero.pdf"}) {
      const std::filesystem::path planted = dir.path() / name;
      if (!std::filesystem::exists(std::filesystem::symlink_status(planted))) {
        if (name == "pipe.pdf") ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
        else std::filesystem::create_symlink("/dev/zero", planted);
      }
      EXPECT_EQ(run(operation, planted).text, "Failed to open PDF file: Not a regular file");
    }
    testing::Answer junk = run(operation, write("junk.pdf", "just some text"));
    EXPECT_EQ(junk.code, -32603);
    EXPECT_TRUE(junk.text.starts_with("Failed to open PDF file: ")) << junk.text;
  }
  EXPECT_EQ(call(tool, {{"path", "x.pdf"}, {"operation", "extract_pages"}}).code, -32602);
}

TEST_F(PdfToolTest, ImageStreamsAreInflatedWithinTheCap) {
  std::filesystem::path pdf = write("bomb.pdf", make_pdf({
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 10 10] /Resources << /XObject << /Im0 4 0 R >> >> >>",
      stream("/Type /XObject /Subtype /Image /Width 16384 /Height 16385 /BitsPerComponent 8 /ColorSpace /DeviceGray "
             "/Filter /FlateDecode",
             deflated_zeros((256u << 20) + 1)),
  }));
  EXPECT_EQ(run("extract_images", pdf).text,
            "Failed to open PDF file: the image stream inflates to more than 268435456 bytes");
}

// One page whose content draws form X0, where each form Xk draws X(k+1)
// ten times, `levels` deep, and the last shows "A": 10^levels drawings of
// it from a file of a few kilobytes.
std::string nested_forms_pdf(int levels) {
  std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 200 200] /Resources << /XObject << /X0 6 0 R >> >> /Contents 4 0 R >>",
      stream("", "/X0 Do"), "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>"};
  const std::string form = "/Type /XObject /Subtype /Form /BBox [0 0 200 200] ";
  for (int k = 0; k < levels; ++k) {
    if (k + 1 == levels) {
      objects.push_back(stream(form + "/Resources << /Font << /F1 5 0 R >> >>", "BT /F1 12 Tf 10 10 Td (A) Tj ET"));
      continue;
    }
    std::string content;
    for (int i = 0; i < 10; ++i) content += fmt::format("/X{} Do\n", k + 1);
    objects.push_back(stream(form + fmt::format("/Resources << /XObject << /X{} {} 0 R >> >>", k + 1, 7 + k), content));
  }
  return make_pdf(objects);
}

TEST_F(PdfToolTest, TextOfFormsDrawingFormsIsReadWithinABoundOfWork) {
  testing::Answer two = run("extract_text", write("forms2.pdf", nested_forms_pdf(2)));
  ASSERT_TRUE(two.ok) << two.text;
  EXPECT_TRUE(two.text.starts_with("Extracted text from PDF:\n\nPage 1:\nA")) << two.text;

  // A million drawings: the reader is stopped, and the tool answers.
  const std::string six = nested_forms_pdf(6);
  EXPECT_LT(six.size(), 3000u);
  const auto started = std::chrono::steady_clock::now();
  testing::Answer a = run("extract_text", write("forms6.pdf", six));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(100));
  EXPECT_EQ(a.code, -32603);
  EXPECT_TRUE(a.text == "Failed to open PDF file: reading the text of page 1 takes more than 10 seconds of processing" ||
              a.text == "Failed to open PDF file: reading the text of page 1 takes more than 1024 MiB of memory")
      << a.text;
  // The tool still reads the next file.
  EXPECT_TRUE(run("extract_text", write("forms2b.pdf", nested_forms_pdf(2))).ok);
}

TEST(PdfImageFileName, KeepsOnlySafeCharacters) {
  struct Case {
    const char* resource;
    const char* name;
  };
  for (const Case& c : {Case{"Im0", "page3_obj12_Im0.png"}, Case{"../../etc/passwd", "page3_obj12_etcpasswd.png"},
                        Case{"...", "page3_obj12_.png"}, Case{"a b\\c\xC3\xA9", "page3_obj12_abc.png"},
                        Case{"x-y_z.1", "page3_obj12_x-y_z.1.png"}})
    EXPECT_EQ(pdf_image_file_name(3, 12, c.resource, ".png"), c.name) << c.resource;
  EXPECT_EQ(pdf_image_file_name(1, 2, std::string(300, 'n'), ".raw"), "page1_obj2_" + std::string(128, 'n') + ".raw");
}

}  // namespace
}  // namespace nuvex::mcp_servers::computercontroller
