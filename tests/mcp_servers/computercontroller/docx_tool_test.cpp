#include "mcp_servers/computercontroller/docx/docx_tool.hpp"

#include <zlib.h>

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"
#include "mcp_servers/computercontroller/office_fixtures.hpp"

namespace nuvex::mcp_servers::computercontroller {
namespace {

using base::Json;
using testing::call;

// A ZIP archive written byte by byte, so that an entry can claim a size its
// data does not have.
struct RawEntry {
  std::string name;
  std::string data;           // stored as is
  std::uint32_t claimed = 0;  // the uncompressed size the headers state
};

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

std::string raw_zip(const std::vector<RawEntry>& entries) {
  std::string out, central;
  for (const RawEntry& e : entries) {
    auto crc = static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(e.data.data()), static_cast<uInt>(e.data.size())));
    auto offset = static_cast<std::uint32_t>(out.size());
    auto header = [&](std::string& h, bool is_central) {
      put32(h, is_central ? 0x02014b50 : 0x04034b50);
      if (is_central) put16(h, 20);
      put16(h, 20);
      put16(h, 0);
      put16(h, 0);  // stored
      put16(h, 0);
      put16(h, 0);
      put32(h, crc);
      put32(h, static_cast<std::uint32_t>(e.data.size()));
      put32(h, e.claimed ? e.claimed : static_cast<std::uint32_t>(e.data.size()));
      put16(h, static_cast<std::uint32_t>(e.name.size()));
      put16(h, 0);
      if (is_central) {
        put16(h, 0);
        put16(h, 0);
        put16(h, 0);
        put32(h, 0);
        put32(h, offset);
      }
      h += e.name;
    };
    header(out, false);
    out += e.data;
    header(central, true);
  }
  auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put16(out, static_cast<std::uint32_t>(entries.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

constexpr const char* kRootRels =
    R"(<?xml version="1.0" encoding="UTF-8"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
    R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/></Relationships>)";

std::string document_xml(std::string_view body) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?><w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)") +
         std::string(body) + "</w:body></w:document>";
}

// A 2x1 24-bit BMP (a blue and a red pixel), which the tool converts to PNG.
std::string tiny_bmp() {
  std::string out = "BM";
  put32(out, 14 + 40 + 8);
  put32(out, 0);
  put32(out, 14 + 40);
  put32(out, 40);
  put32(out, 2);
  put32(out, 1);
  put16(out, 1);
  put16(out, 24);
  for (int i = 0; i < 6; ++i) put32(out, 0);
  out += std::string("\xFF\x00\x00\x00\x00\xFF\x00\x00", 8);  // BGR BGR, padded to 4 bytes
  return out;
}

// The fixture: Heading1 "Intro", "First body paragraph.", an empty
// Heading2, "Old words here.", a table (Cell A, Cell B), "More old words"
// in bold, "Closing line.".
class DocxToolTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::run_node({"make-docx", doc.string()}); }

  testing::Answer run(Json args, const std::filesystem::path& path) {
    args["path"] = path.string();
    return call(tool, std::move(args));
  }
  testing::Answer run(Json args) { return run(std::move(args), doc); }

  fakes::TempDir dir{"docx-tool"};
  std::filesystem::path doc = dir.path() / "doc.docx";
  mcp::ServerTool tool = make_docx_tool();
};

TEST_F(DocxToolTest, ExtractsStructureAndText) {
  EXPECT_EQ(run({{"operation", "extract_text"}}).text,
            "Document Structure:\nHeading1: Intro\nHeading2: Old words here.\n\n"
            "Full Text:\nIntro\nFirst body paragraph.\nOld words here.\nMore old words\nClosing line.\n");
  std::filesystem::path plain = dir.path() / "plain.docx";
  ASSERT_TRUE(run({{"operation", "update_doc"}, {"content", "one\ntwo"}}, plain).ok);
  EXPECT_EQ(run({{"operation", "extract_text"}}, plain).text, "Extracted Text:\none\ntwo\n");
}

TEST_F(DocxToolTest, AppendCreatesAFileThatReadersOpen) {
  std::filesystem::path fresh = dir.path() / "fresh.docx";
  EXPECT_EQ(run({{"operation", "update_doc"}, {"content", "First line\x07\n   \n  Second line"}}, fresh).text,
            "Successfully wrote content to " + fresh.string());
  Json read = testing::node_json({"read-docx", fresh.string()});
  // Lines keep their own spaces.
  EXPECT_EQ(read["html"], "<p>First line</p><p>  Second line</p>");

  std::filesystem::path empty = dir.path() / "empty.docx";
  EXPECT_TRUE(run({{"operation", "update_doc"}, {"content", " "}}, empty).ok);
  EXPECT_EQ(run({{"operation", "extract_text"}}, empty).text, "Extracted Text:\n");

  EXPECT_EQ(run({{"operation", "update_doc"}, {"content", "x"}}, dir.path() / "no/such/folder.docx").text,
            "Failed to write DOCX file: No such file or directory");
}

TEST_F(DocxToolTest, StructuredContentCarriesStyleAndLevel) {
  Json params = {{"mode", "structured"},
                 {"level", "Heading1"},
                 {"style", {{"bold", true}, {"size", 24}, {"color", "FF0000"}, {"alignment", "justified"}}}};
  EXPECT_EQ(run({{"operation", "update_doc"}, {"content", "Results"}, {"params", params}}).text,
            "Successfully added structured content to " + doc.string());
  Json read = testing::node_json({"read-docx", doc.string()});
  EXPECT_NE(read["html"].get<std::string>().find("<h1><strong>Results</strong></h1>"), std::string::npos) << read["html"];
  std::string body = testing::parts_of(doc)["word/document.xml"];
  EXPECT_NE(body.find(R"(<w:pStyle w:val="Heading1"/><w:jc w:val="both"/>)"), std::string::npos);
  EXPECT_NE(body.find(R"(<w:rPr><w:b/><w:color w:val="FF0000"/><w:sz w:val="24"/></w:rPr>)"), std::string::npos);
  // Added before the section settings, which stay last in the body.
  EXPECT_LT(body.find("Results"), body.rfind("<w:sectPr"));
}

TEST_F(DocxToolTest, ReplaceChangesOnlyMatchingParagraphs) {
  auto before = testing::parts_of(doc);
  EXPECT_EQ(run({{"operation", "update_doc"}, {"content", "New A\nNew B"}, {"params", {{"mode", "replace"}, {"old_text", "words"}}}}).text,
            "Successfully replaced content in " + doc.string());
  Json read = testing::node_json({"read-docx", doc.string()});
  EXPECT_EQ(read["html"],
            "<h1>Intro</h1><p>First body paragraph.</p><p>New A</p><p>New B</p>"
            "<table><tr><td><p>Cell A</p></td><td><p>Cell B</p></td></tr></table>"
            "<p>New A</p><p>New B</p><p>Closing line.</p>");
  EXPECT_EQ(testing::changed_parts(before, testing::parts_of(doc)), std::vector<std::string>{"word/document.xml"});

  std::string now = fakes::read_file(doc);
  testing::Answer missing = run({{"operation", "update_doc"}, {"content", "x"}, {"params", {{"mode", "replace"}, {"old_text", "absent"}}}});
  EXPECT_EQ(missing.code, -32603);
  EXPECT_EQ(missing.text, "Could not find text to replace: absent");
  EXPECT_EQ(fakes::read_file(doc), now);
}

TEST_F(DocxToolTest, AddsPicturesThatReadersShow) {
  std::filesystem::path png = dir.path() / "dot.PNG";
  testing::run_node({"make-png", png.string()});
  EXPECT_EQ(run({{"operation", "update_doc"}, {"content", "A caption"}, {"params", {{"mode", "add_image"}, {"image_path", png.string()}}}}).text,
            "Successfully added image to " + doc.string());
  std::filesystem::path bmp = dir.path() / "dot.bmp";
  fakes::write_file(bmp, tiny_bmp());
  ASSERT_TRUE(run({{"operation", "update_doc"},
                   {"content", ""},
                   {"params", {{"mode", "add_image"}, {"image_path", bmp.string()}, {"width", 200}, {"height", 100}}}})
                  .ok);

  // A width without a height leaves the natural size.
  ASSERT_TRUE(run({{"operation", "update_doc"}, {"content", ""}, {"params", {{"mode", "add_image"}, {"image_path", png.string()}, {"width", 500}}}}).ok);

  auto parts = testing::parts_of(doc);
  // The PNG goes in as it was; the BMP becomes a PNG.
  EXPECT_EQ(parts["word/media/image1.png"], fakes::read_file(png));
  EXPECT_TRUE(parts["word/media/image2.png"].starts_with("\x89PNG"));
  const std::string& body = parts["word/document.xml"];
  EXPECT_NE(body.find(R"(<wp:extent cx="19050" cy="19050"/>)"), std::string::npos);  // 2x2 pixels
  EXPECT_NE(body.rfind(R"(<wp:extent cx="19050" cy="19050"/>)"), body.find(R"(<wp:extent cx="19050" cy="19050"/>)"));
  EXPECT_TRUE(parts.contains("word/media/image3.png"));
  EXPECT_NE(body.find(R"(<wp:extent cx="1905000" cy="952500"/>)"), std::string::npos);
  Json read = testing::node_json({"read-docx", doc.string()});
  std::string html = read["html"];
  EXPECT_NE(html.find("<p>A caption</p><p><img src=\"data:image/png;base64,"), std::string::npos) << html;
  EXPECT_NE(html.find("<p>Closing line.</p><p>A caption</p><p><img "), std::string::npos);
  // The second picture came without a caption.
  EXPECT_NE(html.find("\" /></p><p><img src=\"data:image/png;base64,"), std::string::npos);

  std::string now = fakes::read_file(doc);
  fakes::write_file(dir.path() / "noext", fakes::read_file(png));
  fakes::write_file(dir.path() / "bad.png", "not an image");
  struct Case {
    std::filesystem::path image;
    std::string message;
  };
  for (const Case& c : {Case{dir.path() / "noext", "Invalid image file extension"},
                        Case{dir.path() / "bad.png", "Failed to load image: "},
                        Case{dir.path() / "missing.png", "Failed to read image file: No such file or directory"}}) {
    testing::Answer a = run({{"operation", "update_doc"}, {"content", ""}, {"params", {{"mode", "add_image"}, {"image_path", c.image.string()}}}});
    EXPECT_EQ(a.code, -32603);
    EXPECT_TRUE(a.text.starts_with(c.message)) << a.text;
  }
  EXPECT_EQ(fakes::read_file(doc), now);
}

TEST_F(DocxToolTest, ParameterErrors) {
  struct Case {
    Json args;
    int code;
    std::string message;
  };
  for (const Case& c : {
           Case{{{"operation", "update_doc"}}, -32602, "Content parameter required for update_doc"},
           Case{{{"operation", "update_doc"}, {"content", "x"}, {"params", {{"mode", "replace"}}}}, -32602,
                "old_text parameter required for replace mode"},
           Case{{{"operation", "update_doc"}, {"content", "x"}, {"params", {{"mode", "add_image"}, {"image_path", nullptr}}}},
                -32602, "image_path parameter required for add_image mode"},
           Case{{{"operation", "update_doc"}, {"content", "x"}, {"params", {{"mode", "prepend"}}}}, -32602, "unknown variant"},
           Case{{{"operation", "read"}}, -32602, "unknown variant"},
       }) {
    testing::Answer a = run(c.args);
    EXPECT_EQ(a.code, c.code) << c.args.dump();
    EXPECT_TRUE(a.text.starts_with(c.message)) << a.text;
  }
}

TEST_F(DocxToolTest, ReadsWithinCaps) {
  auto package_with = [](std::string document) {
    return raw_zip({{"_rels/.rels", kRootRels, 0}, {"word/document.xml", std::move(document), 0}});
  };
  std::string deep;
  for (int i = 0; i < 300; ++i) deep += "<w:p>";
  for (int i = 0; i < 300; ++i) deep += "</w:p>";
  std::vector<RawEntry> many = {{"_rels/.rels", kRootRels, 0}, {"word/document.xml", document_xml(""), 0}};
  for (int i = 0; i < 9999; ++i) many.push_back({"extra/" + std::to_string(i), "", 0});
  struct Case {
    std::string bytes;
    std::string message;
  };
  for (const Case& c : {
           Case{package_with(document_xml("<w:p><w:r><w:t>fine</w:t></w:r></w:p>")), ""},
           Case{package_with(document_xml(deep)), "Failed to parse DOCX file: elements nest deeper than 256 levels"},
           Case{raw_zip({{"_rels/.rels", kRootRels, 0}, {"word/document.xml", document_xml(""), 300u << 20}}),
                "Failed to parse DOCX file: the part word/document.xml inflates to 314572800 bytes; at most 268435456 are read"},
           Case{raw_zip(many), "Failed to parse DOCX file: the archive holds 10001 entries; at most 10000 are read"},
           Case{"PK but not", "Failed to parse DOCX file: "},
       }) {
    fakes::write_file(doc, c.bytes);
    testing::Answer a = run({{"operation", "extract_text"}});
    if (c.message.empty()) {
      EXPECT_EQ(a.text, "Extracted Text:\nfine\n");
    } else {
      EXPECT_EQ(a.code, -32603);
      EXPECT_TRUE(a.text.starts_with(c.message)) << a.text;
    }
  }
}

}  // namespace
}  // namespace nuvex::mcp_servers::computercontroller
