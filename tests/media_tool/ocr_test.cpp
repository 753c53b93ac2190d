#include "media_tool/ocr.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>

#include "fakes/temp_dir.hpp"
#include "media_tool/media_fixtures.hpp"
#include "media_tool/slide_fixtures.hpp"

namespace vestrel::testing {
namespace {

namespace fs = std::filesystem;
using nuvex::fakes::read_file;
using nuvex::fakes::set_mode;
using nuvex::fakes::write_file;

// A copy of the program (with its modules) and an "ocr-runtime" beside it
// whose Tesseract is a script, run on one slide with its own temporary folder.
class BundledOcr : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(programs / "ocr-runtime/bin");
    fs::create_directories(programs / "ocr-runtime/tessdata");
    fs::copy_file(VESTREL_BINARY, programs / "vestrel");
    // Its job modules go with it, to the same place relative to it.
    fs::create_directories(programs / VESTREL_MODULE_PATH);
    fs::copy(fs::path(VESTREL_BINARY).parent_path() / VESTREL_MODULE_PATH, programs / VESTREL_MODULE_PATH);
    fs::create_directories(root);
    fs::create_directories(temp);
    slide(root / "s.png", {"Quarterly results"});
  }

  void tesseract(const std::string& body) {
    write_file(programs / "ocr-runtime/bin/tesseract", "#!/bin/sh\n" + body);
    set_mode(programs / "ocr-runtime/bin/tesseract", 0755);
  }

  Outcome image_ocr() {
    nuvex::base::ProcessSpec spec;
    spec.program = (programs / "vestrel").string();
    spec.args = {"image-ocr", root.string(), (root / "s.png").string()};
    spec.env_set = {{"TMPDIR", temp.string()}};
    spec.timeout = std::chrono::minutes(5);
    auto out = nuvex::base::run_process(spec);
    if (!out) return {};
    return {out->status.code.value_or(-1), out->stdout_data, out->stderr_data};
  }

  nuvex::fakes::TempDir dir{"vestrel-ocr"};
  fs::path programs = dir.path() / "app";
  fs::path root = dir.path() / "R";
  fs::path temp = dir.path() / "tmp";
};

TEST_F(BundledOcr, ATrustedProgramReadsTheSlideWithTheFixedCommandLine) {
  tesseract("for a in \"$@\"; do echo \"$a\"; done > \"" + (dir.path() / "args").string() +
            "\"\ncp \"$1\" \"" + (dir.path() / "seen.png").string() + "\"\nprintf 'line one\\nline two\\n'\n");
  const Outcome run = image_ocr();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, R"({"local":true,"recognized":true,"text":"line one\nline two\n"})");
  const std::string args = read_file(dir.path() / "args");
  const std::string runtime = fs::canonical(programs).string() + "/ocr-runtime";
  const std::string first = args.substr(0, args.find('\n'));
  EXPECT_TRUE(first.starts_with(temp.string() + "/velmora-ocr-")) << first;
  EXPECT_EQ(fs::path(first).parent_path().filename().string().size(), std::string("velmora-ocr-").size() + 36);
  EXPECT_TRUE(first.ends_with("/slide.png"));
  EXPECT_EQ(args.substr(first.size() + 1),
            "stdout\n--tessdata-dir\n" + runtime + "/tessdata\n-l\nrus+eng\n--psm\n3\n");
  EXPECT_EQ(read_file(dir.path() / "seen.png").substr(1, 3), "PNG");
  EXPECT_TRUE(fs::is_empty(temp));
}

TEST_F(BundledOcr, AnUntrustedOrMissingProgramLeavesItToTheLibrary) {
  const fs::path bin = programs / "ocr-runtime/bin";
  const struct {
    const char* name;
    std::function<void()> arrange;
  } cases[] = {
      {"no runtime", [&] { fs::remove_all(programs / "ocr-runtime"); }},
      {"not executable", [&] { set_mode(bin / "tesseract", 0644); }},
      {"group-writable program", [&] { set_mode(bin / "tesseract", 0775); }},
      {"other-writable bin", [&] { set_mode(bin, 0757); }},
      {"group-writable runtime", [&] { set_mode(programs / "ocr-runtime", 0775); }},
      {"program is a link", [&] {
         fs::rename(bin / "tesseract", dir.path() / "real");
         fs::create_symlink(dir.path() / "real", bin / "tesseract");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir.path());
    SetUp();
    tesseract("printf 'from the script'\n");
    c.arrange();
    const Outcome run = image_ocr();
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(nlohmann::json::parse(run.out)["text"], "Quarterly results");
  }
}

TEST_F(BundledOcr, AFailingProgramFailsTheJobAndLeavesNoTemporaryFolder) {
  const char* bodies[] = {
      "printf 'partial'; exit 1\n",
      "printf '\\377\\376'\n",
      // One byte over the limit, then never ending: it is killed when that
      // byte arrives.
      "head -c 1048577 /dev/zero | tr '\\0' a; exec sleep 1000\n",
      "kill -9 $$\n",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    tesseract(body);
    const Outcome run = image_ocr();
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Vestrel: Bundled local OCR failed\n");
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(fs::is_empty(temp));
  }
}

TEST_F(BundledOcr, OutputUpToTheLimitIsKept) {
  tesseract("head -c 1048576 /dev/zero | tr '\\0' a\n");
  const Outcome run = image_ocr();
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(nlohmann::json::parse(run.out)["text"], std::string(1048576, 'a'));
}

TEST_F(BundledOcr, AProgramThatOutlivesItsTimeIsKilled) {
  tesseract("printf 'early'; exec sleep 1000\n");
  const std::string runtime = trusted_ocr_runtime((programs / "vestrel").string());
  ASSERT_EQ(runtime, fs::canonical(programs).string() + "/ocr-runtime");
  auto out = run_bundled(runtime, {}, kOcrOutputLimit, std::chrono::milliseconds(200));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().description, "Bundled local OCR failed");
}

TEST(LibraryOcr, ReadsEnglishAndRussianLinesJoinedByLineFeeds) {
  nuvex::fakes::TempDir dir("vestrel-ocr-library");
  const fs::path root = dir.path() / "R";
  fs::create_directories(root);
  slide(root / "slide.PNG", {"Quarterly results", "Привет мир"});
  const Outcome run = vestrel({"image-ocr", root.string(), (root / "slide.PNG").string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, R"({"local":true,"recognized":true,"text":"Quarterly results\nПривет мир"})");
}

}  // namespace
}  // namespace vestrel::testing
