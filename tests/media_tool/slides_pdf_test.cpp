#include "media_tool/slides_pdf.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "fakes/temp_dir.hpp"
#include "media_tool/media_fixtures.hpp"
#include "media_tool/slide_fixtures.hpp"

namespace vestrel::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nuvex::fakes::read_file;
using nuvex::fakes::write_file;

TEST(PageText, TrimsAndCutsByUserPerceivedCharacters) {
  EXPECT_EQ(trim_text(" \t\n\u00a0text here\u2028\r\n "), "text here");
  EXPECT_EQ(trim_text(" \n "), "");
  // "e" with a combining accent and a flag are one character each.
  const std::string text = "e\u0301\U0001F1F7\U0001F1FAab";
  EXPECT_EQ(grapheme_count(text), 4u);
  EXPECT_EQ(first_graphemes(text, 2), "e\u0301\U0001F1F7\U0001F1FA");
  EXPECT_EQ(first_graphemes(text, 9), text);
}

TEST(PageText, RendersTheLongSideAtMost1800PixelsAndNeverAboveTwice) {
  EXPECT_EQ(render_scale(595, 842), 2);
  EXPECT_EQ(render_scale(1920, 1080), 0.9375);
}

// A PNG whose header claims `width` x `height` and that holds no picture.
std::string png_header(std::uint32_t width, std::uint32_t height) {
  auto be = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  return std::string("\x89PNG\r\n\x1a\n", 8) + be(13) + "IHDR" + be(width) + be(height) + std::string("\x08\x02\0\0\0", 5) +
         be(0) + be(0) + "IEND" + be(0xae426082);
}

class Slides : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media = new nuvex::fakes::TempDir("vestrel-slides-media");
    slide(media->path() / "scan.png", {"Scanned words"}, "1190x1684");
    const Outcome run = run_program("convert", {(media->path() / "scan.png").string(), "-type", "TrueColor", "-quality", "90",
                                                (media->path() / "scan.jpg").string()});
    ASSERT_EQ(run.status, 0) << run.err;
  }
  static void TearDownTestSuite() { delete media; }

  void SetUp() override { fs::create_directories(root); }

  Outcome run(const std::string& mode, const std::string& name) { return vestrel({mode, root.string(), (root / name).string()}); }

  static inline nuvex::fakes::TempDir* media = nullptr;
  nuvex::fakes::TempDir dir{"vestrel-slides"};
  fs::path root = dir.path() / "R";
};

TEST_F(Slides, ImageSizesAreJudgedFromTheHeaderBeforeDecoding) {
  write_file(root / "big.png", png_header(100, 100) + std::string(20971520, '\0'));
  write_file(root / "wide.png", png_header(15001, 10));
  write_file(root / "many.png", png_header(10000, 5001));
  write_file(root / "most.png", png_header(10000, 5000));
  write_file(root / "junk.jpg", "not a picture");
  write_file(root / "slide.gif", "GIF89a");
  fs::copy_file(media->path() / "scan.png", dir.path() / "out.png");
  fs::create_symlink(dir.path() / "out.png", root / "link.png");
  const struct {
    std::string name;
    std::string text;
  } cases[] = {
      {"big.png", "Slide image exceeds20MiB or is invalid"},
      {"junk.jpg", "Slide image exceeds20MiB or is invalid"},
      {"wide.png", "Slide image is too large"},
      {"many.png", "Slide image is too large"},
      // Within the limits, so decoded, and there is nothing to decode.
      {"most.png", "Slide image exceeds20MiB or is invalid"},
      {"slide.gif", "Local slide image required"},
      {"../out.png", "Local slide image required"},
      {"link.png", "Local slide image required"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = run("image-ocr", c.name);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err, "Vestrel: " + c.text + "\n");
    EXPECT_EQ(out.out, "");
  }
}

TEST_F(Slides, PdfReadGivesEachPageItsTextLayerCutAt20000Characters) {
  std::vector<std::string> long_page(250);
  for (std::size_t i = 0; i < long_page.size(); ++i) long_page[i].assign(100, static_cast<char>('a' + i % 26));
  write_file(root / "doc.PDF", pdf({text_page({"First page"}), text_page(long_page), text_page({"Third"}, 1920, 1080)}));
  const Outcome out = run("pdf-read", "doc.PDF");
  ASSERT_EQ(out.status, 0) << out.err;
  const json result = json::parse(out.out);
  EXPECT_EQ(result["count"], 3);
  EXPECT_EQ(result["recognized"], false);
  EXPECT_EQ(result["local"], true);
  ASSERT_EQ(result["pages"].size(), 3u);
  const std::string pdftotext = run_program("pdftotext", {(root / "doc.PDF").string(), "-"}).out;
  EXPECT_EQ(trim_text(result["pages"][0]["text"].get<std::string>()), "First page");
  EXPECT_EQ(result["pages"][1]["number"], 2);
  const std::string second = result["pages"][1]["text"];
  EXPECT_EQ(second.size(), 20000u);
  EXPECT_EQ(second.substr(0, 100), long_page[0]);
  EXPECT_NE(pdftotext.find(second.substr(0, 1000)), std::string::npos);
  EXPECT_EQ(trim_text(result["pages"][2]["text"].get<std::string>()), "Third");
}

TEST_F(Slides, PdfOcrRecognisesOnlyPagesWithNextToNoText) {
  const std::string jpeg = read_file(media->path() / "scan.jpg");
  const std::string nineteen = "abcdefghijklmnopqrs";
  write_file(root / "scan.pdf", pdf({picture_page(jpeg, 1190, 1684), picture_page(jpeg, 1190, 1684, {nineteen}),
                                     picture_page(jpeg, 1190, 1684, {nineteen + "t"}), text_page({"A plain page of text"})}));
  const Outcome read = run("pdf-read", "scan.pdf");
  ASSERT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(json::parse(read.out)["pages"][0]["text"], "");

  const Outcome out = run("pdf-ocr", "scan.pdf");
  ASSERT_EQ(out.status, 0) << out.err;
  const json result = json::parse(out.out);
  EXPECT_EQ(result["recognized"], true);
  EXPECT_EQ(result["pages"][0]["text"], "Scanned words");
  EXPECT_EQ(result["pages"][1]["text"], "Scanned words");
  EXPECT_EQ(trim_text(result["pages"][2]["text"].get<std::string>()), nineteen + "t");
  EXPECT_EQ(trim_text(result["pages"][3]["text"].get<std::string>()), "A plain page of text");
}

TEST_F(Slides, OnlyReadablePdfsOfOneToAHundredPagesInsideTheRoot) {
  write_file(root / "hundred.pdf", pdf(std::vector<PdfPage>(100, text_page({"page"}))));
  write_file(root / "many.pdf", pdf(std::vector<PdfPage>(101, text_page({"page"}))));
  write_file(root / "none.pdf", pdf({}));
  write_file(root / "junk.pdf", "%PDF-1.4 nothing else");
  write_file(root / "doc.txt", pdf({text_page({"text"})}));
  write_file(dir.path() / "out.pdf", pdf({text_page({"text"})}));
  fs::create_symlink(dir.path() / "out.pdf", root / "link.pdf");
  ASSERT_EQ(::mkfifo((root / "fifo.pdf").c_str(), 0600), 0);
  const Outcome hundred = run("pdf-read", "hundred.pdf");
  ASSERT_EQ(hundred.status, 0) << hundred.err;
  EXPECT_EQ(json::parse(hundred.out)["count"], 100);
  for (const char* name : {"many.pdf", "none.pdf", "junk.pdf", "doc.txt", "../out.pdf", "link.pdf", "missing.pdf", "fifo.pdf"}) {
    SCOPED_TRACE(name);
    const Outcome out = run("pdf-ocr", name);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err, "Vestrel: Readable PDF of1\u2013100pages inside project required\n");
    EXPECT_EQ(out.out, "");
  }
}

TEST_F(Slides, FormsDrawingFormsStopAtTheBoundOfAPagesWork) {
  const std::string text = "BT /F1 12 Tf 10 10 Td (A) Tj ET";
  write_file(root / "forms3.pdf", nested_forms_pdf(3, text));
  const Outcome three = run("pdf-read", "forms3.pdf");
  ASSERT_EQ(three.status, 0) << three.err;
  EXPECT_NE(json::parse(three.out)["pages"][0]["text"].get<std::string>().find('A'), std::string::npos);

  // A million drawings: of a letter for the text layer, of a page-sized
  // square (no text, so "pdf-ocr" renders it) for the picture.
  write_file(root / "forms6.pdf", nested_forms_pdf(6, text));
  write_file(root / "squares6.pdf", nested_forms_pdf(6, "0 0 200 200 re f"));
  for (const auto& [mode, name] : {std::pair{"pdf-read", "forms6.pdf"}, {"pdf-ocr", "squares6.pdf"}}) {
    SCOPED_TRACE(std::string(mode) + " " + name);
    Peaks peaks;
    const Outcome out = vestrel_measured({mode, root.string(), (root / name).string()}, dir.path(),
                                         std::chrono::seconds(200), peaks);
    EXPECT_EQ(out.status, 1);
    EXPECT_TRUE(out.err.starts_with("Vestrel: PDF page ") && out.err.find(" exceeds ") != std::string::npos) << out.err;
    EXPECT_EQ(out.out, "");
    EXPECT_LT(peaks.with_helpers, 1536ll << 20);
  }
}

}  // namespace
}  // namespace vestrel::testing
