#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/base64.hpp"
#include "core/tools/developer/image.hpp"
#include "core/tools/developer/image_codec.hpp"
#include "core/tools/developer/loaded_image.hpp"
#include "fakes/temp_dir.hpp"
#include "image_fixtures.hpp"

namespace nuvex::tools::developer {
namespace {

namespace images = test_images;
using base::Json;
namespace fs = std::filesystem;

std::string text_of(const mcp::CallToolResult& result) { return std::get<mcp::TextContent>(result.content.at(0)).text; }

class ImageToolTest : public ::testing::Test {
 protected:
  fs::path put(const std::string& name, const std::string& bytes) {
    fakes::write_file(dir_ / name, bytes);
    return dir_ / name;
  }

  mcp::CallToolResult read(const std::string& source, std::optional<CropParams> crop = std::nullopt,
                           std::optional<fs::path> working_dir = std::nullopt) {
    return tool_.image_read_with_cwd({.source = source, .crop = crop}, working_dir);
  }

  std::string error_of(const mcp::CallToolResult& result) {
    EXPECT_EQ(result.is_error, std::optional<bool>(true));
    EXPECT_EQ(result.content.size(), 1u);
    EXPECT_FALSE(result.structured_content);
    return text_of(result);
  }

  fakes::TempDir dir_{"dev-image"};
  ImageTool tool_;
};

TEST_F(ImageToolTest, EachFormatComesBackAsItsOwnBytes) {
  struct Case {
    std::string name;
    std::string bytes;
    std::string mime;
  };
  const Case cases[] = {{"a.png", images::png(30, 20), "image/png"},
                        {"a.jpg", images::jpeg(30, 20), "image/jpeg"},
                        {"a.gif", images::gif(30, 20), "image/gif"},
                        {"a.webp", images::webp(30, 20), "image/webp"},
                        // the content decides, not the name
                        {"really-a-png.gif", images::png(30, 20), "image/png"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = put(c.name, c.bytes);
    const auto result = read(path.string());
    ASSERT_EQ(result.is_error, std::optional<bool>(false)) << text_of(result);
    ASSERT_EQ(result.content.size(), 2u);
    const auto& summary = std::get<mcp::TextContent>(result.content[0]);
    EXPECT_EQ(summary.text,
              fmt::format("Loaded image from {} ({} bytes, {}, 30x20).", path.string(), c.bytes.size(), c.mime));
    EXPECT_EQ(summary.annotations, (mcp::Annotations{.audience = {}, .priority = 0.0, .last_modified = {}}));
    const auto& image = std::get<mcp::ImageContent>(result.content[1]);
    EXPECT_EQ(image.data, base::base64_encode(c.bytes));  // not re-encoded
    EXPECT_EQ(image.mime_type, c.mime);
    EXPECT_FALSE(image.annotations);
    const Json expected = {{"source", path.string()}, {"mimeType", c.mime},  {"width", 30},          {"height", 20},
                           {"bytes", c.bytes.size()}, {"originalWidth", 30}, {"originalHeight", 20}, {"crop", nullptr}};
    EXPECT_EQ(result.structured_content, expected);
    EXPECT_EQ(result.structured_content->dump(), expected.dump());  // key order too
  }
}

TEST_F(ImageToolTest, CropTouchingBothFarEdgesIsExactPixelsAsPng) {
  for (const auto& [name, bytes] : {std::pair{"c.png", images::png(100, 80)}, {"c.webp", images::webp(100, 80)}}) {
    SCOPED_TRACE(name);
    const auto result = read(put(name, bytes).string(), CropParams{.x = 50, .y = 40, .width = 50, .height = 40});
    ASSERT_EQ(result.is_error, std::optional<bool>(false)) << text_of(result);
    const auto& image = std::get<mcp::ImageContent>(result.content[1]);
    EXPECT_EQ(image.mime_type, "image/png");
    const auto decoded = images::decode_base64(image.data);
    ASSERT_EQ(decoded.width, 50);
    ASSERT_EQ(decoded.height, 40);
    const auto source = images::gradient(100, 80);
    for (int y = 0; y < 40; ++y)
      for (int x = 0; x < 50; ++x)
        for (int c = 0; c < 3; ++c)
          ASSERT_EQ(decoded.rgb[static_cast<std::size_t>((y * 50 + x) * 3 + c)],
                    source[static_cast<std::size_t>(((y + 40) * 100 + x + 50) * 3 + c)])
              << x << "," << y;
  }
}

TEST_F(ImageToolTest, CroppedJpegReportsBothSizesAndThePngBytes) {
  const auto path = put("photo.jpg", images::jpeg(64, 48));
  const auto result = read(path.string(), CropParams{.x = 8, .y = 4, .width = 16, .height = 12});
  ASSERT_EQ(result.is_error, std::optional<bool>(false)) << text_of(result);
  const auto& image = std::get<mcp::ImageContent>(result.content[1]);
  const auto png_size = base::base64_decode(image.data)->size();
  EXPECT_EQ(image.mime_type, "image/png");
  EXPECT_EQ(text_of(result),
            fmt::format("Loaded image from {} ({} bytes, image/png, 16x12). Cropped from 64x48 to 16x12.",
                        path.string(), png_size));
  const Json expected = {{"source", path.string()},
                         {"mimeType", "image/png"},
                         {"width", 16},
                         {"height", 12},
                         {"bytes", png_size},
                         {"originalWidth", 64},
                         {"originalHeight", 48},
                         {"crop", {{"x", 8}, {"y", 4}, {"width", 16}, {"height", 12}}}};
  EXPECT_EQ(result.structured_content->dump(), expected.dump());
}

TEST_F(ImageToolTest, CropRectanglesOutsideTheImageAreRefused) {
  const auto path = put("p.png", images::png(100, 80)).string();
  struct Case {
    CropParams crop;
    std::string message;
  };
  const Case cases[] = {
      {{.x = 50, .y = 40, .width = 51, .height = 40}, "crop rectangle 51x40 at 50,40 exceeds image bounds 100x80"},
      {{.x = 50, .y = 40, .width = 50, .height = 41}, "crop rectangle 50x41 at 50,40 exceeds image bounds 100x80"},
      {{.x = 100, .y = 0, .width = 1, .height = 1}, "crop rectangle 1x1 at 100,0 exceeds image bounds 100x80"},
      {{.x = 0, .y = 0, .width = 0, .height = 10}, "crop width and height must be greater than zero"},
      {{.x = 0, .y = 0, .width = 10, .height = 0}, "crop width and height must be greater than zero"},
      {{.x = 4294967295u, .y = 0, .width = 1, .height = 1}, "crop rectangle is out of bounds"},
      {{.x = 0, .y = 1, .width = 1, .height = 4294967295u}, "crop rectangle is out of bounds"},
  };
  for (const auto& c : cases) EXPECT_EQ(error_of(read(path, c.crop)), "Error: " + c.message);
}

TEST_F(ImageToolTest, ContentThatIsNoSupportedImageIsRefused) {
  const std::string unsupported = "Error: unsupported image format; supported formats are png, jpeg, gif, and webp";
  EXPECT_EQ(error_of(read(put("a.bmp", images::bmp()).string())), unsupported);
  EXPECT_EQ(error_of(read(put("notes.png", "just some text\n").string())), unsupported);
  EXPECT_EQ(error_of(read(put("empty.png", "").string())), unsupported);

  const std::string png = images::png(40, 40);
  const auto truncated = error_of(read(put("cut.png", png.substr(0, png.size() / 2)).string()));
  EXPECT_TRUE(truncated.starts_with("Error: failed to decode image: ")) << truncated;
  const auto bad_webp = error_of(read(put("bad.webp", std::string("RIFF\x10\0\0\0WEBPVP8 garbage!", 24)).string()));
  EXPECT_TRUE(bad_webp.starts_with("Error: failed to decode image: ")) << bad_webp;
}

// The segment of `jpeg` that starts with `marker` (0xFF and its code), its
// offset and whole length; the test images hold each marker once.
std::pair<std::size_t, std::size_t> jpeg_segment(const std::string& jpeg, char code) {
  const auto at = jpeg.find(std::string{'\xff', code});
  if (at == std::string::npos) throw std::runtime_error("no such segment");
  const auto length = static_cast<std::size_t>(static_cast<unsigned char>(jpeg[at + 2]) << 8 |
                                               static_cast<unsigned char>(jpeg[at + 3]));
  return {at, 2 + length};
}

// `jpeg` with its one DHT segment split into one segment per table, the way
// many encoders write them.
std::string with_one_dht_per_table(const std::string& jpeg) {
  const auto [at, size] = jpeg_segment(jpeg, '\xc4');
  std::string split;
  for (std::size_t pos = at + 4; pos < at + size;) {
    std::size_t values = 0;
    for (std::size_t i = 1; i <= 16; ++i) values += static_cast<unsigned char>(jpeg[pos + i]);
    const std::size_t table = 17 + values;
    split += std::string{'\xff', '\xc4', static_cast<char>((table + 2) >> 8), static_cast<char>((table + 2) & 0xff)};
    split += jpeg.substr(pos, table);
    pos += table;
  }
  return jpeg.substr(0, at) + split + jpeg.substr(at + size);
}

// A scan that names a Huffman table no DHT segment defined would be decoded
// with tables the decoder never filled: it is refused instead.
TEST_F(ImageToolTest, JpegScanNamingAnUndefinedHuffmanTableIsRefused) {
  const std::string jpeg = images::jpeg(16, 8);
  const auto [sos, sos_size] = jpeg_segment(jpeg, '\xda');
  // The selector byte of the scan's first component: DC table high, AC low.
  const std::size_t selector = sos + 6;
  ASSERT_EQ(jpeg[selector], '\x00');
  const auto [dht, dht_size] = jpeg_segment(jpeg, '\xc4');
  std::string no_tables = jpeg;
  no_tables.erase(dht, dht_size);
  std::string dc_two = jpeg;
  dc_two[selector] = '\x20';
  std::string ac_three = jpeg;
  ac_three[selector] = '\x03';
  const std::string refused =
      "Error: failed to decode image: JPEG scan uses a Huffman table that no DHT segment defines";
  for (const auto& bad : {no_tables, dc_two, ac_three})
    EXPECT_EQ(error_of(read(put("bad.jpg", bad).string())), refused);
  EXPECT_EQ(error_of(read(put("bad.jpg", dc_two).string(), CropParams{.x = 0, .y = 0, .width = 4, .height = 4})),
            refused);

  // Tables defined one segment each still decode, cropped or whole.
  const auto split = put("split.jpg", with_one_dht_per_table(jpeg));
  EXPECT_EQ(read(split.string()).is_error, std::optional<bool>(false));
  const auto cropped = read(split.string(), CropParams{.x = 0, .y = 0, .width = 4, .height = 4});
  ASSERT_EQ(cropped.is_error, std::optional<bool>(false)) << text_of(cropped);
}

// CRC-32 of PNG chunks.
std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char b : bytes) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

TEST_F(ImageToolTest, SmallFileDescribingAHugePictureIsRefusedBeforeDecoding) {
  // A PNG head for 15000 x 15000 RGBA pixels (900 MB decoded) and no data.
  const std::string ihdr = "IHDR" + be32(15000) + be32(15000) + std::string("\x08\x06\x00\x00\x00", 5);
  const std::string bomb = std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + ihdr + be32(crc32(ihdr));
  EXPECT_EQ(error_of(read(put("bomb.png", bomb).string())),
            "Error: failed to decode image: image of 15000x15000 pixels is too large to decode");
}

TEST_F(ImageToolTest, SizeLimitHoldsAtExactly20MiB) {
  // Bytes after a PNG's end are ignored by decoders, so padding makes a valid
  // image of any size.
  std::string exact = images::png(8, 8);
  exact.resize(kMaxImageBytes, '\0');
  const auto ok = read(put("exact.png", exact).string());
  EXPECT_EQ(ok.is_error, std::optional<bool>(false)) << text_of(ok);
  exact.push_back('\0');
  EXPECT_EQ(error_of(read(put("over.png", exact).string())),
            "Error: image is too large: 20971521 bytes exceeds 20971520 byte limit");
}

TEST_F(ImageToolTest, SourcesResolveAsPathsOrFileUrls) {
  const std::string png = images::png(4, 4);
  put("shots/a.png", png);
  put("with space.png", png);
  const auto loaded = [&](const mcp::CallToolResult& r) {
    return r.is_error == std::optional<bool>(false) ? std::string("ok") : text_of(r);
  };
  EXPECT_EQ(loaded(read("shots/a.png", std::nullopt, dir_.path())), "ok");
  EXPECT_EQ(loaded(read("file://" + (dir_ / "shots/a.png").string())), "ok");
  EXPECT_EQ(loaded(read("FILE://localhost" + (dir_ / "shots/a.png").string())), "ok");
  EXPECT_EQ(loaded(read("file://" + (dir_ / "with%20space.png").string() + "#frag")), "ok");
  // The working directory plays no part in a file URL.
  EXPECT_EQ(loaded(read("file://" + (dir_ / "shots/a.png").string(), std::nullopt, fs::path("/nonexistent"))), "ok");
  // A summary names the source as given.
  EXPECT_EQ(text_of(read("shots/a.png", std::nullopt, dir_.path())),
            fmt::format("Loaded image from shots/a.png ({} bytes, image/png, 4x4).", png.size()));

  EXPECT_EQ(error_of(read("file://otherhost/tmp/a.png")), "Error: invalid file URL");
  EXPECT_EQ(error_of(read("file:///tmp/a%00b.png")), "Error: invalid file URL");
  EXPECT_EQ(error_of(read("shots/missing.png", std::nullopt, dir_.path())),
            "Error: failed to read image file: No such file or directory (os error 2)");
  // Other schemes are local paths: this one names no file.
  EXPECT_EQ(error_of(read("ftp://example.invalid/a.png", std::nullopt, dir_.path())),
            "Error: failed to read image file: No such file or directory (os error 2)");
  EXPECT_EQ(error_of(read(dir_.path().string())), "Error: failed to read image file: Is a directory (os error 21)");
  for (const std::string blank : {"", "   ", "\t\n "})
    EXPECT_EQ(error_of(read(blank)), "Error: source cannot be empty");
}

TEST_F(ImageToolTest, SpecialFilesCannotHoldOrFloodTheCall) {
  // A FIFO nobody writes to would block a plain open for ever.
  const auto fifo = dir_ / "pipe.png";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(error_of(read(fifo.string())),
            "Error: unsupported image format; supported formats are png, jpeg, gif, and webp");
  // An endless device has no size to check first; the read stops one byte
  // past the limit.
  EXPECT_EQ(error_of(read("/dev/zero")), "Error: image is too large: 20971521 bytes exceeds 20971520 byte limit");
}

TEST(ImageParamsTest, ArgumentsAreReadStrictly) {
  auto read = [](Json args) { return from_json(args, base::Tag<ImageReadParams>{}); };
  EXPECT_EQ(read({{"source", "a.png"}}), (ImageReadParams{.source = "a.png", .crop = std::nullopt}));
  EXPECT_EQ(read({{"source", "a.png"}, {"crop", nullptr}, {"other", 1}}),
            (ImageReadParams{.source = "a.png", .crop = std::nullopt}));
  EXPECT_EQ(read({{"source", "a.png"}, {"crop", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}}}),
            (ImageReadParams{.source = "a.png", .crop = CropParams{.x = 1, .y = 2, .width = 3, .height = 4}}));
  EXPECT_EQ(read(Json::object()).error().message(), "missing field `source`");
  EXPECT_EQ(read({{"source", "a"}, {"crop", {{"x", 1}, {"y", 2}, {"width", 3}}}}).error().message(),
            "missing field `height`");
  EXPECT_FALSE(read({{"source", "a"}, {"crop", {{"x", -1}, {"y", 2}, {"width", 3}, {"height", 4}}}}));
  EXPECT_FALSE(read({{"source", "a"}, {"crop", {{"x", 4294967296}, {"y", 2}, {"width", 3}, {"height", 4}}}}));
  EXPECT_FALSE(read({{"source", 5}}));
}

TEST(ImageParamsTest, SchemaDescribesSourceAndTheNullableCrop) {
  const Json coordinate = {{"type", "integer"}, {"format", "uint32"}, {"minimum", 0}};
  const auto with = [&](const char* description) {
    Json out = {{"description", description}};
    out.update(coordinate);
    return out;
  };
  const Json expected = {
      {"$schema", "https://json-schema.org/draft/2020-12/schema"},
      {"title", "ImageReadParams"},
      {"type", "object"},
      {"properties",
       {{"source", {{"description", "Local file path or http(s) URL of the image to load."}, {"type", "string"}}},
        {"crop",
         {{"description",
           "Optional crop rectangle in pixels. Coordinates are measured from the top-left corner.\n"
           "use to zoom in and get more details."},
          {"anyOf", {{{"$ref", "#/$defs/CropParams"}}, {{"type", "null"}}}},
          {"default", nullptr}}}}},
      {"required", {"source"}},
      {"$defs",
       {{"CropParams",
         {{"type", "object"},
          {"properties",
           {{"x", with("Left edge of the crop rectangle in pixels.")},
            {"y", with("Top edge of the crop rectangle in pixels.")},
            {"width", with("Width of the crop rectangle in pixels.")},
            {"height", with("Height of the crop rectangle in pixels.")}}},
          {"required", {"x", "y", "width", "height"}}}}}}};
  EXPECT_EQ(image_read_params_schema().dump(2), expected.dump(2));
}

}  // namespace
}  // namespace nuvex::tools::developer
