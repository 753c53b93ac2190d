#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <cstring>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "fakes/temp_dir.hpp"
#include "media_tool/media_fixtures.hpp"

namespace vestrel::testing {
namespace {

namespace fs = std::filesystem;

class VestrelCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media = new nuvex::fakes::TempDir("vestrel-media");
    sine(media->path() / "a.wav", 25);
  }
  static void TearDownTestSuite() { delete media; }

  void SetUp() override {
    root = (dir.path() / "R").string();
    fs::create_directories(root);
    fs::copy_file(media->path() / "a.wav", root + "/a.wav");
  }

  static inline nuvex::fakes::TempDir* media = nullptr;
  nuvex::fakes::TempDir dir{"vestrel-run"};
  std::string root;
};

void expect_failure(const Outcome& run, const std::string& text) {
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Vestrel: " + text + "\n");
  EXPECT_EQ(run.out, "");
}

TEST_F(VestrelCommand, TooFewArgumentsGiveTheUsageLine) {
  for (const auto& args : {std::vector<std::string>{}, {"inspect"}, {"inspect", root}})
    expect_failure(vestrel(args), "Expected inspect|frames|chunks projectRoot input [output bounds]");
}

TEST_F(VestrelCommand, InspectWritesTheSummaryAndIgnoresExtraArguments) {
  const std::string want =
      R"({"audio":true,"duration":25,"source":")" + json_path(root) + R"(\/a.wav","video":false})";
  for (const auto& args : {std::vector<std::string>{"inspect", root, root + "/a.wav"},
                           {"inspect", root, root + "/a.wav", "x", "y", "z", "w"}}) {
    const Outcome run = vestrel(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, want);
    EXPECT_EQ(run.err, "");
  }
}

TEST_F(VestrelCommand, AssembleNeedsExactlyFourArguments) {
  for (const auto& args : {std::vector<std::string>{"assemble", root, root + "/m.json"},
                           {"assemble", root, root + "/m.json", root + "/o.mp4", "x"}})
    expect_failure(vestrel(args), "Expected assemble root manifest output");
}

TEST_F(VestrelCommand, InputsOutsideTheRootAndUnknownModesAreRefused) {
  fs::create_directory_symlink("/etc", root + "/etc");
  fs::create_symlink(media->path() / "a.wav", root + "/link.wav");
  fs::create_directories(dir.path() / "Rx");
  fs::copy_file(media->path() / "a.wav", dir.path() / "Rx" / "a.wav");
  fs::copy_file(media->path() / "a.wav", root + "/locked.wav");
  fs::permissions(root + "/locked.wav", fs::perms::none);
  std::vector<std::vector<std::string>> refused = {
      {"Inspect", root, root + "/a.wav"},
      {"transcode", root, root + "/a.wav"},
      {"inspect", root, root + "/etc/passwd"},
      {"inspect", root, root + "/link.wav"},
      {"inspect", root, root + "/../R/../a.wav"},
      {"inspect", root, (dir.path() / "Rx" / "a.wav").string()},
      {"inspect", root, root},
      {"inspect", "/", root + "/a.wav"},
      {"inspect", root, root + "/missing.wav"},
  };
  if (::geteuid() != 0) refused.push_back({"inspect", root, root + "/locked.wav"});
  for (const auto& args : refused) {
    SCOPED_TRACE(args[2]);
    expect_failure(vestrel(args), "Input outside project grant or unsupported operation");
  }
}

TEST_F(VestrelCommand, EveryModeRefusesADeviceAtOnce) {
  // The endless zero device, under the name each mode reads.
  for (const char* name : {"zero.mp3", "zero.webm", "zero.mp4", "zero.pdf", "zero.png", "zero.json"}) {
    if (::mknod((root + "/" + name).c_str(), S_IFCHR | 0600, ::makedev(1, 5)) != 0) {
      ASSERT_EQ(errno, EPERM) << std::strerror(errno);
      GTEST_SKIP() << "making a device is not permitted here";
    }
  }
  const std::string media_refusal = "Input outside project grant or unsupported operation";
  const std::string out = root + "/out";
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"inspect", root, root + "/zero.mp3"}, media_refusal},
      {{"inspect", root, root + "/zero.webm"}, media_refusal},
      {{"frames", root, root + "/zero.mp4", out, "1", "5"}, media_refusal},
      {{"events", root, root + "/zero.mp4", out, "1", "5"}, media_refusal},
      {{"chunks", root, root + "/zero.mp3", out, "10", "3"}, media_refusal},
      {{"pdf-read", root, root + "/zero.pdf"}, "Readable PDF of1\u2013100pages inside project required"},
      {{"pdf-ocr", root, root + "/zero.pdf"}, "Readable PDF of1\u2013100pages inside project required"},
      {{"image-ocr", root, root + "/zero.png"}, std::strerror(EINVAL)},
      {{"assemble", root, root + "/zero.json", root + "/o.mp4"}, "Invalid local assembly manifest"},
  };
  for (const auto& [args, text] : cases) {
    SCOPED_TRACE(args[0] + " " + args[2]);
    expect_failure(vestrel(args, std::chrono::seconds(60)), text);
  }
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(VestrelCommand, RelativeAndDotDotPathsThatEndBelowTheRootAreAccepted) {
  fs::create_directories(root + "/sub");
  const Outcome run = run_program("/bin/sh", {"-c", "cd '" + dir.path().string() + "' && exec '" VESTREL_BINARY
                                                "' inspect R R/sub/../a.wav"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(nlohmann::json::parse(run.out)["source"], root + "/a.wav");
}

TEST_F(VestrelCommand, ExtensionsAreJudgedInAnyCaseBeforeTheFileIsRead) {
  fs::copy_file(root + "/a.wav", root + "/b.WAV");
  EXPECT_EQ(vestrel({"inspect", root, root + "/b.WAV"}).status, 0);
  fs::copy_file(root + "/a.wav", root + "/c.mkv");
  expect_failure(vestrel({"inspect", root, root + "/c.mkv"}), "Unsupported local media container");
}

// The shared objects a run of the program with `args` loaded, by name
// without its version ("libavformat" for libavformat.so.59), as the dynamic
// loader reports them.
std::set<std::string> loaded_libraries(const fs::path& logs, std::vector<std::string> args) {
  fs::remove_all(logs);
  fs::create_directories(logs);
  nuvex::base::ProcessSpec spec;
  spec.program = VESTREL_BINARY;
  spec.args = std::move(args);
  spec.env_set = {{"LD_DEBUG", "files"}, {"LD_DEBUG_OUTPUT", (logs / "ld").string()}};
  spec.timeout = std::chrono::minutes(1);
  EXPECT_TRUE(nuvex::base::run_process(spec));
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(logs)) {
    const std::string log = nuvex::fakes::read_file(entry.path());
    for (std::size_t at = log.find("file="); at != std::string::npos; at = log.find("file=", at + 1)) {
      const std::string path = log.substr(at + 5, log.find_first_of(" \t\n", at) - at - 5);
      const std::string name = fs::path(path).filename().string();
      names.insert(name.substr(0, name.find(".so")));
    }
  }
  return names;
}

// FFmpeg, Poppler and Tesseract each bring dozens of libraries of their own:
// a job loads its module's and no other's, and a start that does no job
// loads none.
TEST_F(VestrelCommand, AJobLoadsOnlyTheLibrariesOfItsModule) {
  const std::vector<std::vector<std::string>> modules = {
      {"vestrel-media", "libavformat", "libavcodec"},
      {"vestrel-pdf", "libpoppler-cpp", "libpoppler"},
      {"vestrel-ocr", "libtesseract"},
  };
  const std::string wav = root + "/a.wav";
  const struct {
    std::vector<std::string> args;
    int module;  // index into `modules`; -1 for none
  } cases[] = {
      {{"inspect", root}, -1},
      {{"inspect", root, root + "/missing.wav"}, -1},
      {{"inspect", root, wav}, 0},
      {{"assemble", root, wav, root + "/out.mp4"}, 0},
      {{"pdf-read", root, wav}, 1},
      {{"image-ocr", root, wav}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " with " + std::to_string(c.args.size()) + " arguments");
    const std::set<std::string> loaded = loaded_libraries(dir.path() / "ld", c.args);
    ASSERT_TRUE(loaded.contains("libc")) << "no loader report";
    for (int m = 0; m < static_cast<int>(modules.size()); ++m)
      for (const auto& name : modules[m]) EXPECT_EQ(loaded.contains(name), m == c.module) << name;
  }
}

// A program copied away from its modules still gives its one failure line.
TEST_F(VestrelCommand, AJobWhoseModuleIsMissingFailsWithOneLine) {
  const fs::path copy = dir.path() / "alone" / "vestrel";
  fs::create_directories(copy.parent_path());
  fs::copy_file(VESTREL_BINARY, copy);
  const Outcome run = run_program(copy.string(), {"inspect", root, root + "/a.wav"});
  EXPECT_EQ(run.status, 1);
  EXPECT_TRUE(run.err.starts_with("Vestrel: Job module unavailable: ")) << run.err;
  EXPECT_TRUE(run.err.find("vestrel-media.so") != std::string::npos) << run.err;
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
  EXPECT_EQ(run.out, "");
}

}  // namespace
}  // namespace vestrel::testing
