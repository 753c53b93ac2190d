#include "provider_types/attachments.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/base64.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::provider_types {
namespace {

namespace fs = std::filesystem;

const std::string kPngHead = "\x89PNG\r\n\x1a\n";
const std::string kJpegHead = "\xFF\xD8\xFF\xE0";
const std::string kGifHead = "GIF89a";

// A folder of the test's own to put image files in.
class ImageFiles : public ::testing::Test {
 protected:
  std::string write(const std::string& name, const std::string& bytes) const {
    const fs::path p = dir_ / name;
    fakes::write_file(p, bytes);
    return p.string();
  }

  // A file of `size` bytes that starts with `head`; sparse, so 20 MiB cost nothing.
  std::string write_sized(const std::string& name, const std::string& head, off_t size) const {
    const std::string p = write(name, head);
    const int fd = ::open(p.c_str(), O_WRONLY);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return p;
  }

  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  const fakes::TempDir temp_{"nuvex-attach"};
  const fs::path dir_ = temp_.path();
};

using LoadImageFile = ImageFiles;

TEST_F(LoadImageFile, LoadsByExtensionWithAnySignature) {
  const std::string png = kPngHead + std::string(92, 'x');
  const std::string jpeg = kJpegHead + "rest";
  const std::string gif = kGifHead + "rest";
  struct Case {
    std::string name;
    std::string bytes;
    std::string mime;
  };
  for (const Case& c : {Case{"photo.PNG", png, "image/png"}, Case{"photo.jpg", jpeg, "image/jpeg"},
                        Case{"photo.JpEg", jpeg, "image/jpeg"}, Case{"gif-in-disguise.png", gif, "image/png"},
                        Case{"minimal.png", "GIF8", "image/png"}}) {
    SCOPED_TRACE(c.name);
    const auto image = images::load_image_file(write(c.name, c.bytes));
    ASSERT_TRUE(image.has_value()) << image.error().display();
    EXPECT_EQ(image->mime_type, c.mime);
    EXPECT_EQ(base::base64_decode(image->data), c.bytes);
    EXPECT_EQ(image->annotations, std::nullopt);
  }
}

TEST_F(LoadImageFile, RefusesWithRequestFailedTexts) {
  const std::string png = kPngHead + std::string(92, 'x');
  fs::create_directories(dir_ / "folder.png");
  struct Case {
    std::string path;
    std::string text;
  };
  for (const Case& c : {
           Case{write("photo.gif", png), "Unsupported image format"},
           Case{write("photo.", png), "Unsupported image format"},
           Case{write("photo", png), "Unknown image format"},
           Case{write(".png", png), "Unknown image format"},
           Case{write("photo.\xff", png), "Unknown image format"},
           Case{write("notes.jpg", "just some text"), "File is not a valid image"},
           Case{write("short.png", "\x89PN"), "File is not a valid image"},
           Case{write("empty.png", ""), "File is not a valid image"},
           Case{path("missing.png"), "Failed to read image file: No such file or directory"},
           Case{path("folder.png"), "Failed to read image file: Is a directory"},
           // A NUL byte would make the system open "a.png" instead.
           Case{write("real.png", png) + std::string(1, '\0') + "/zzz.png", "Failed to read image file: Invalid argument"},
       }) {
    SCOPED_TRACE(c.path);
    const auto image = images::load_image_file(c.path);
    ASSERT_FALSE(image.has_value());
    EXPECT_EQ(image.error().kind(), ProviderError::Kind::RequestFailed);
    EXPECT_EQ(image.error().text(), c.text);
  }
}

TEST_F(LoadImageFile, SizeLimitIsTwentyMiBInclusive) {
  const auto at_limit = images::load_image_file(write_sized("limit.png", kPngHead, 20971520));
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error().display();
  EXPECT_EQ(at_limit->data.size(), (20971520 + 2) / 3 * 4);

  const auto over = images::load_image_file(write_sized("over.png", kPngHead, 20971521));
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().kind(), ProviderError::Kind::RequestFailed);
  EXPECT_EQ(over.error().text(), "Image file exceeds the 20 MiB limit");
}

using ReadBounded = ImageFiles;

TEST_F(ReadBounded, ReadsAtMostOneByteOverTheLimitAndClosesTheFile) {
  const std::string big = write_sized("big.png", kPngHead, images::kMaxImageBytes + 4096);
  int fd = ::open(big.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  const auto bytes = images::read_bounded(fd);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), images::kMaxImageBytes + 1);
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);

  fd = ::open(write("small.png", "abc").c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(images::read_bounded(fd), "abc");
}

TEST_F(ReadBounded, ReportsTheReadError) {
  const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  const auto bytes = images::read_bounded(fd);
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().message(), "Is a directory");
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
}

TEST(HasImageMagic, NeedsFourBytesAndAKnownSignature) {
  struct Case {
    std::string bytes;
    bool expected;
  };
  for (const Case& c : {Case{"GIF8", true}, Case{"GIF87a", true}, Case{std::string("\xFF\xD8\xFF\x00", 4), true},
                        Case{"\x89PNG", true}, Case{"GIF", false}, Case{"\xFF\xD8\xFF", false},
                        Case{"\x89PN", false}, Case{"\xFF\xD8\xFE\xE0", false}, Case{"PNG\x89", false},
                        Case{"gif8", false}, Case{"", false}}) {
    EXPECT_EQ(images::has_image_magic(c.bytes), c.expected) << testing::PrintToString(c.bytes);
  }
}

class DetectImagePath : public ImageFiles {
 protected:
  void SetUp() override {
    a_ = write("a.png", kPngHead);
    b_ = write("b.JPG", kJpegHead);
  }
  std::string a_;
  std::string b_;
};

TEST_F(DetectImagePath, IsExistingImagePathNeedsAnAbsoluteReadableImage) {
  write("text.png", "not an image");
  fs::create_directories(dir_ / "dir.png");
  fs::create_symlink(a_, dir_ / "link.png");
  EXPECT_TRUE(images::is_existing_image_path(a_));
  EXPECT_TRUE(images::is_existing_image_path(path("link.png")));
  EXPECT_FALSE(images::is_existing_image_path(path("text.png")));
  EXPECT_FALSE(images::is_existing_image_path(path("dir.png")));
  EXPECT_FALSE(images::is_existing_image_path(path("missing.png")));
  EXPECT_FALSE(images::is_existing_image_path(a_ + std::string(1, '\0') + "/zzz.png"));

  const fs::path cwd = fs::current_path();
  fs::current_path(dir_);
  EXPECT_FALSE(images::is_existing_image_path("a.png"));
  EXPECT_FALSE(images::is_existing_image_path("./a.png"));
  EXPECT_EQ(images::detect_image_path("see images/a.png and a.png"), std::nullopt);
  fs::current_path(cwd);
}

TEST_F(DetectImagePath, WhatMayEndAPath) {
  struct Case {
    std::string text;
    bool found;
  };
  for (const Case& c : {
           Case{a_, true},
           Case{"look at " + a_ + " please", true},
           Case{"look at " + a_ + ", please", false},
           Case{"look at " + a_ + " , please", true},
           Case{"look at " + a_ + ".", false},
           Case{"(" + a_ + ")", false},
           Case{a_ + "x", false},
           Case{a_ + "1", false},
           Case{a_ + "\n", true},
           Case{a_ + "\t", true},
           Case{a_ + "\u3000", true},  // ideographic space
           Case{a_ + "/", true},
           Case{"\"" + a_ + "\"", true},
           Case{"'" + a_ + "'", true},
           Case{"\u00AB" + a_ + "\u00BB", true},
           Case{"\u2039" + a_ + "\u203A", true},
           Case{"\u201C" + a_ + "\u201D", true},
           Case{"\u2018" + a_ + "\u2019", true},
           Case{a_ + "\u2013 the dash", true},
           Case{a_ + "\u2026", true},
           Case{a_ + "\u231A", true},          // watch
           Case{a_ + "\u2705", true},          // check mark
           Case{a_ + "\u2B50", true},          // star
           Case{a_ + "\U0001F1FA\U0001F1F8", true},  // flag
           Case{a_ + "\U0001F389", true},      // party popper
           Case{a_ + "\U0001FAFF", true},
           Case{a_ + "\U0001FB00", false},
           Case{a_ + "\u2012", false},
           Case{a_ + "\u2020", false},
           Case{a_ + "\xff", false},
       }) {
    EXPECT_EQ(images::detect_image_path(c.text), c.found ? std::optional(a_) : std::nullopt)
        << testing::PrintToString(c.text);
  }
}

TEST_F(DetectImagePath, WhatMayStartAPath) {
  struct Case {
    std::string text;
    bool found;
  };
  for (const Case& c : {
           Case{"see:" + a_, false},
           Case{"x" + a_, false},
           Case{"\u00A0" + a_, true},  // no-break space
           Case{"\u201E" + a_, true},  // low double quote
           Case{"\u2017" + a_, false},
           Case{"file://" + a_, false},
       }) {
    EXPECT_EQ(images::detect_image_path(c.text), c.found ? std::optional(a_) : std::nullopt)
        << testing::PrintToString(c.text);
  }
}

TEST_F(DetectImagePath, ExtensionsIgnoreCaseAndMissingFilesDoNotMatch) {
  EXPECT_EQ(images::detect_image_path("here " + b_), b_);
  EXPECT_EQ(images::detect_image_path("here " + path("missing.png")), std::nullopt);
  write("plain.jpeg", "hello");
  EXPECT_EQ(images::detect_image_path(path("plain.jpeg")), std::nullopt);
  EXPECT_EQ(images::detect_image_path("no images here"), std::nullopt);
  EXPECT_EQ(images::detect_image_path(""), std::nullopt);
}

TEST_F(DetectImagePath, PathsWithSpacesQuotedOrEscaped) {
  const std::string spaced = write("my photo (1).png", kPngHead);
  const std::string odd = write("x\\y z.jpeg", kJpegHead);
  EXPECT_EQ(images::detect_image_path("open \"" + spaced + "\" now"), spaced);
  EXPECT_EQ(images::detect_image_path("open " + spaced + " now"), spaced);
  EXPECT_EQ(images::detect_image_path("open " + path("my\\ photo\\ \\(1\\).png") + " now"), spaced);
  // A backslash before a letter stays part of the name.
  EXPECT_EQ(images::detect_image_path(path("x\\y\\ z.jpeg")), odd);
}

TEST_F(DetectImagePath, FirstFoundPathWinsUnlessALaterOneStartsThere) {
  EXPECT_EQ(images::detect_image_path(a_ + " and " + b_), a_);
  EXPECT_EQ(images::detect_image_path(path("missing.png") + " and " + b_), b_);
  EXPECT_EQ(images::detect_image_path(path("missing.png") + ", " + b_), b_);

  const std::string longer = write("a.png b.png", kPngHead);
  EXPECT_EQ(images::detect_image_path(longer), longer);
  EXPECT_EQ(images::detect_image_path("\"" + longer + "\" " + b_), longer);
}

TEST(ConvertImage, WireShapes) {
  const mcp::ImageContent image{.data = "QUJD", .mime_type = "image/png", .meta = {}, .annotations = {}};
  EXPECT_EQ(images::convert_image(image, ImageWireFormat::OpenAi).dump(),
            R"({"type":"image_url","image_url":{"url":"data:image/png;base64,QUJD"}})");
  EXPECT_EQ(images::convert_image(image, ImageWireFormat::Anthropic).dump(),
            R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":"QUJD"}})");
}

TEST(ConvertDocument, WireShapesWithAndWithoutName) {
  conversation::DocumentContent named{.data = "JVBE", .mime_type = "application/pdf", .name = "report.pdf"};
  conversation::DocumentContent unnamed{.data = "JVBE", .mime_type = "application/pdf", .name = std::nullopt};
  EXPECT_EQ(documents::convert_document(named, ImageWireFormat::OpenAi).dump(),
            R"({"type":"file","file":{"filename":"report.pdf","file_data":"data:application/pdf;base64,JVBE"}})");
  EXPECT_EQ(documents::convert_document(unnamed, ImageWireFormat::OpenAi).dump(),
            R"({"type":"file","file":{"filename":"document.pdf","file_data":"data:application/pdf;base64,JVBE"}})");
  EXPECT_EQ(documents::convert_document(named, ImageWireFormat::Anthropic).dump(),
            R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBE"},)"
            R"("title":"report.pdf"})");
  EXPECT_EQ(documents::convert_document(unnamed, ImageWireFormat::Anthropic).dump(),
            R"({"type":"document","source":{"type":"base64","media_type":"application/pdf","data":"JVBE"}})");

  EXPECT_EQ(documents::unsupported_document_text(named, "documents are not supported"),
            R"([document "report.pdf" (application/pdf) not sent: documents are not supported])");
  EXPECT_EQ(documents::unsupported_document_text(unnamed, "too large"),
            "[document (application/pdf) not sent: too large]");
}

}  // namespace
}  // namespace nuvex::provider_types
