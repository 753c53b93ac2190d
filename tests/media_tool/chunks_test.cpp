#include "media_tool/chunks.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "fakes/temp_dir.hpp"
#include "media_tool/media_fixtures.hpp"
#include "media_tool/wave.hpp"

namespace vestrel::testing {
namespace {

namespace fs = std::filesystem;
namespace fakes = nuvex::fakes;

std::uint32_t u32(const std::string& bytes, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return v;
}

TEST(Wave, DeclaresOneChannelOf16BitSamplesAroundThePcm) {
  const std::string file = wave(std::string(10, '\x07'));
  ASSERT_EQ(file.size(), 54u);
  EXPECT_EQ(file.substr(0, 4), "RIFF");
  EXPECT_EQ(u32(file, 4), 46u);
  EXPECT_EQ(file.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(u32(file, 16), 16u);
  EXPECT_EQ(u32(file, 20), 0x00010001u);  // PCM, one channel
  EXPECT_EQ(u32(file, 24), 16000u);
  EXPECT_EQ(u32(file, 28), 32000u);
  EXPECT_EQ(u32(file, 32), 0x00100002u);  // 2 bytes a frame, 16 bits
  EXPECT_EQ(file.substr(36, 4), "data");
  EXPECT_EQ(u32(file, 40), 10u);
  EXPECT_EQ(file.substr(44), std::string(10, '\x07'));
  EXPECT_EQ(u32(wave("", 8000), 24), 8000u);
}

class Chunks : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media = new fakes::TempDir("vestrel-chunks");
    sine(media->path() / "a.wav", 25);
    // Silence on the first sound track and a tone on the second.
    ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=44100:cl=mono", "-f", "lavfi", "-i", "sine=frequency=300:duration=12",
            "-map", "0:a", "-map", "1:a", "-t", "12", "-c:a", "aac", (media->path() / "two.m4a").string()});
    testsrc(media->path() / "mute.mp4", 12);
  }
  static void TearDownTestSuite() { delete media; }

  void SetUp() override {
    fs::create_directories(root);
    for (const char* name : {"a.wav", "two.m4a", "mute.mp4"}) fs::copy_file(media->path() / name, root / name);
  }

  static inline fakes::TempDir* media = nullptr;
  fakes::TempDir dir{"vestrel-chunks-run"};
  fs::path root = dir.path() / "R";
  std::string r = root.string();
};

void expect_failure(const Outcome& run, const std::string& text) {
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "Vestrel: " + text + "\n");
  EXPECT_EQ(run.out, "");
}

TEST_F(Chunks, CutsTheSoundIntoPiecesOfExactlyTheirLength) {
  const Outcome run = vestrel({"chunks", r, r + "/a.wav", r + "/out", "10", "3.9"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto result = nlohmann::json::parse(run.out);
  EXPECT_EQ(result["source"], r + "/a.wav");
  EXPECT_EQ(result["duration"], 25);
  EXPECT_EQ(fakes::mode_of(root / "out"), 0700u);
  EXPECT_EQ(fakes::list_dir(root / "out"), (std::vector<std::string>{"audio-0.wav", "audio-1.wav", "audio-2.wav"}));
  const double starts[] = {0, 10, 20};
  const double ends[] = {10, 20, 25};
  const std::size_t sizes[] = {320044, 320044, 160044};
  ASSERT_EQ(result["chunks"].size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& chunk = result["chunks"][i];
    const fs::path file = root / "out" / ("audio-" + std::to_string(i) + ".wav");
    SCOPED_TRACE(file);
    EXPECT_EQ(chunk["index"], i);
    EXPECT_EQ(chunk["start"], starts[i]);
    EXPECT_EQ(chunk["end"], ends[i]);
    EXPECT_EQ(chunk["path"], file.string());
    EXPECT_EQ(chunk["mime"], "audio/wav");
    EXPECT_EQ(chunk["sampleRate"], 16000);
    EXPECT_EQ(chunk["bytes"], sizes[i]);
    const std::string bytes = fakes::read_file(file);
    EXPECT_EQ(bytes.size(), sizes[i]);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_EQ(bytes.substr(36, 4), "data");
    EXPECT_EQ(fakes::mode_of(file), 0600u);
    EXPECT_EQ(ffprobe(file, "stream=codec_name,sample_rate,channels"),
              "codec_name=pcm_s16le\nsample_rate=16000\nchannels=1\n");
  }
  // The tone really is in the pieces.
  EXPECT_NE(fakes::read_file(root / "out" / "audio-2.wav").substr(44), std::string(160000, '\0'));
}

TEST_F(Chunks, RefusesBeforeWritingAnything) {
  expect_failure(vestrel({"chunks", r, r + "/a.wav", r + "/out", "10", "2"}), "Chunk limit exceeded");
  EXPECT_FALSE(fs::exists(root / "out"));
  expect_failure(vestrel({"chunks", r, r + "/mute.mp4", r + "/out", "10", "3"}), "Audio track required");
  for (const auto& [length, limit] : {std::pair{"9", "3"}, {"601", "3"}, {"10", "0"}, {"10", "289"}, {"ten", "3"}})
    expect_failure(vestrel({"chunks", r, r + "/a.wav", r + "/out", length, limit}), "Invalid numeric bound");
  expect_failure(vestrel({"chunks", r, r + "/a.wav", r + "/out", "10"}), "Expected output and two numeric bounds");
  EXPECT_TRUE(fakes::list_dir(root / "out").empty());
}

TEST_F(Chunks, ASecondRunIntoTheSameFolderStopsAtTheFirstTakenName) {
  ASSERT_EQ(vestrel({"chunks", r, r + "/a.wav", r + "/out", "10", "3"}).status, 0);
  const std::string first = fakes::read_file(root / "out" / "audio-0.wav");
  expect_failure(vestrel({"chunks", r, r + "/a.wav", r + "/out", "10", "3"}), "Output exists");
  EXPECT_EQ(fakes::read_file(root / "out" / "audio-0.wav"), first);
  fs::remove(root / "out" / "audio-2.wav");
  fs::create_symlink(dir.path() / "planted.wav", root / "out" / "audio-2.wav");
  fs::remove(root / "out" / "audio-0.wav");
  fs::remove(root / "out" / "audio-1.wav");
  expect_failure(vestrel({"chunks", r, r + "/a.wav", r + "/out", "10", "3"}), "Output exists");
  EXPECT_FALSE(fs::exists(dir.path() / "planted.wav"));
}

TEST_F(Chunks, MixesEverySoundTrack) {
  const Outcome run = vestrel({"chunks", r, r + "/two.m4a", r + "/out", "10", "2"});
  ASSERT_EQ(run.status, 0) << run.err;
  const std::string piece = fakes::read_file(root / "out" / "audio-0.wav");
  ASSERT_EQ(piece.size(), 320044u);
  EXPECT_NE(piece.substr(44 + 64000, 64000), std::string(64000, '\0'));
}

TEST_F(Chunks, ATrackStartingFarIntoTheFileCostsAboutAPieceOfMemory) {
  // A tone at the start, and another track whose tone starts at 4000 s:
  // the hour between is silence, and it is in no packet of the file.
  ffmpeg({"-f", "lavfi", "-i", "sine=d=1", "-itsoffset", "4000", "-f", "lavfi", "-i", "sine=d=1:f=880", "-map", "0",
          "-map", "1", "-c:a", "pcm_s16le", "-f", "matroska", r + "/jump.webm"});
  Peaks peaks;
  const Outcome run = vestrel_measured({"chunks", r, r + "/jump.webm", r + "/out", "20", "288"}, dir.path(),
                                       std::chrono::seconds(120), peaks);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto chunks = nlohmann::json::parse(run.out)["chunks"];
  ASSERT_EQ(chunks.size(), 201u);
  EXPECT_EQ(chunks[200]["start"], 4000);
  EXPECT_EQ(chunks[200]["end"], 4001);
  const auto pcm = [&](int index) { return fakes::read_file(root / "out" / ("audio-" + std::to_string(index) + ".wav")).substr(44); };
  const std::string silence(32000, '\0');
  EXPECT_NE(pcm(0).substr(0, 32000), silence);
  EXPECT_EQ(pcm(0).substr(32000 + 1000), std::string(640000 - 32000 - 1000, '\0'));
  EXPECT_EQ(pcm(100), std::string(640000, '\0'));
  EXPECT_EQ(pcm(200).size(), 32000u);
  EXPECT_NE(pcm(200), silence);
  // The gap alone, held as sums, would take 256 MB.
  EXPECT_LT(peaks.own, 8ll * 20971520);
}

TEST_F(Chunks, OutputFoldersStayInsideTheRoot) {
  fs::create_directories(dir.path() / "outside");
  fs::create_directory_symlink(dir.path() / "outside", root / "away");
  fs::create_directory_symlink(dir.path() / "not-there", root / "dangling");
  expect_failure(vestrel({"chunks", r, r + "/a.wav", r + "/away/out", "10", "3"}), "Output outside project grant");
  expect_failure(vestrel({"chunks", r, r + "/a.wav", r + "/../out", "10", "3"}), "Output outside project grant");
  expect_failure(vestrel({"chunks", r, r + "/a.wav", r, "10", "3"}), "Output outside project grant");
  expect_failure(vestrel({"chunks", r, r + "/a.wav", r + "/dangling/out", "10", "3"}),
                 "Output symlink outside project grant");
  EXPECT_TRUE(fakes::list_dir(dir.path() / "outside").empty());
  EXPECT_FALSE(fs::exists(dir.path() / "not-there"));
  EXPECT_FALSE(fs::exists(dir.path() / "out"));
  // A link that leads back inside the root is followed.
  fs::create_directories(root / "sub");
  fs::create_directory_symlink(root / "sub", root / "near");
  const Outcome run = vestrel({"chunks", r, r + "/a.wav", r + "/near/out", "10", "3"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(fakes::list_dir(root / "sub" / "out").size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(run.out)["chunks"][0]["path"], r + "/near/out/audio-0.wav");
}

}  // namespace
}  // namespace vestrel::testing
