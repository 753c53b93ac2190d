#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace vestrel::testing
