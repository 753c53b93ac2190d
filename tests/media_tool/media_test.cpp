#include "media_tool/media.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "fakes/temp_dir.hpp"
#include "media_tool/media_fixtures.hpp"

namespace vestrel::testing {
namespace {

namespace fs = std::filesystem;
namespace fakes = nuvex::fakes;

TEST(Demuxer, TheExtensionNamesTheOnlyDemuxerAllowed) {
  struct Case {
    const char* path;
    const char* demuxer;
  };
  for (const Case c : {Case{"/r/a.mp4", "mov"}, {"/r/a.MOV", "mov"}, {"/r/a.m4v", "mov"}, {"/r/a.m4a", "mov"},
                       {"/r/a.wav", "wav"}, {"/r/a.mp3", "mp3"}, {"/r/a.aiff", "aiff"}, {"/r/a.aif", "aiff"},
                       {"/r/a.caf", "caf"}, {"/r/a.webm", "matroska"}, {"/r/a.Ogg", "ogg"}}) {
    EXPECT_EQ(demuxer_for(c.path), c.demuxer) << c.path;
  }
  for (const char* path : {"/r/a.mkv", "/r/a.m3u8", "/r/a", "/r/.wav", "/r/a.wav.txt", "/r.wav/a"})
    EXPECT_EQ(demuxer_for(path), std::nullopt) << path;
}

// A WAV header declaring `samples` of 8 kHz 8-bit mono, the data left as a
// hole in a sparse file.
void long_wav(const fs::path& path, std::uint32_t samples) {
  std::string header = "RIFF";
  const auto put32 = [&](std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) header += static_cast<char>((v >> s) & 0xFF);
  };
  const auto put16 = [&](std::uint16_t v) {
    header += static_cast<char>(v & 0xFF);
    header += static_cast<char>(v >> 8);
  };
  put32(samples + 36);
  header += "WAVEfmt ";
  put32(16);
  put16(1);
  put16(1);
  put32(8000);
  put32(8000);
  put16(1);
  put16(8);
  header += "data";
  put32(samples);
  fakes::write_file(path, header);
  fs::resize_file(path, header.size() + samples);
}

class Media : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(root); }
  fakes::TempDir dir{"vestrel-media"};
  fs::path root = dir.path() / "R";
  std::string r = root.string();
};

TEST_F(Media, DurationsUpToADayAreAccepted) {
  long_wav(root / "day.wav", 86400u * 8000u);
  long_wav(root / "over.wav", 86400u * 8000u + 1);
  long_wav(root / "empty.wav", 0);
  const Outcome day = vestrel({"inspect", r, r + "/day.wav"});
  ASSERT_EQ(day.status, 0) << day.err;
  EXPECT_EQ(nlohmann::json::parse(day.out)["duration"], 86400);
  for (const char* name : {"over.wav", "empty.wav"})
    EXPECT_EQ(vestrel({"inspect", r, r + "/" + name}).err, "Vestrel: Media duration must be within 24 hours\n") << name;
  EXPECT_EQ(vestrel({"chunks", r, r + "/day.wav", r + "/out", "10", "288"}).err, "Vestrel: Chunk limit exceeded\n");
}

TEST_F(Media, ALengthGuessedFromTheBitRateIsMeasuredFromThePackets) {
  // Three seconds of tone, then three of silence, at a variable bit rate and
  // without the header that gives the length.
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-f", "lavfi", "-i", "anullsrc=r=44100:cl=mono",
          "-filter_complex", "[1:a]atrim=duration=3[s];[0:a][s]concat=n=2:v=0:a=1", "-c:a", "libmp3lame", "-q:a", "0",
          "-write_xing", "0", (root / "vbr.mp3").string()});
  const Outcome run = vestrel({"inspect", r, r + "/vbr.mp3"});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NEAR(nlohmann::json::parse(run.out)["duration"].get<double>(), 6, 0.1);
}

TEST_F(Media, SummarisesPictureAndSound) {
  ffmpeg({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=25:duration=2", "-f", "lavfi", "-i",
          "sine=duration=2", "-pix_fmt", "yuv420p", "-shortest", (root / "both.MP4").string()});
  const Outcome run = vestrel({"inspect", r, r + "/both.MP4"});
  ASSERT_EQ(run.status, 0) << run.err;
  const auto summary = nlohmann::json::parse(run.out);
  EXPECT_EQ(summary["video"], true);
  EXPECT_EQ(summary["audio"], true);
  EXPECT_NEAR(summary["duration"].get<double>(), 2, 0.05);
}

TEST_F(Media, AFileIsReadOnlyByTheDemuxerItsExtensionNames) {
  // A playlist under a video's name, leading to a file outside the root.
  sine(dir.path() / "outside.wav", 2);
  fakes::write_file(root / "list.mp4", "#EXTM3U\n#EXT-X-TARGETDURATION:2\n#EXTINF:2,\n" +
                                           (dir.path() / "outside.wav").string() + "\n#EXT-X-ENDLIST\n");
  fakes::write_file(root / "concat.ogg", "ffconcat version 1.0\nfile " + (dir.path() / "outside.wav").string() + "\n");
  for (const char* name : {"list.mp4", "concat.ogg"}) {
    const Outcome run = vestrel({"inspect", r, r + "/" + name});
    EXPECT_EQ(run.status, 1) << name;
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("Vestrel: ")) << run.err;
  }
  // A pipe under a media name is read to its end at once, not waited on.
  ASSERT_EQ(::mkfifo((root / "pipe.wav").c_str(), 0600), 0);
  EXPECT_EQ(vestrel({"inspect", r, r + "/pipe.wav"}).status, 1);
  // The same bytes under a name of the other kind are no wave either.
  sine(root / "real.wav", 1);
  fs::copy_file(root / "real.wav", root / "real.mp3");
  EXPECT_EQ(vestrel({"inspect", r, r + "/real.mp3"}).status, 1);
}

TEST_F(Media, OutputFilesAreNewAndOwnerOnly) {
  const Root rt = Root::open(r);
  auto folder = rt.make_folder(r + "/out");
  ASSERT_TRUE(folder);
  ASSERT_TRUE(write_output(*folder, "a.bin", "bytes"));
  EXPECT_EQ(fakes::read_file(root / "out" / "a.bin"), "bytes");
  EXPECT_EQ(fakes::mode_of(root / "out" / "a.bin"), 0600u);
  EXPECT_EQ(write_output(*folder, "a.bin", "other").error().description, "Output exists");
  EXPECT_EQ(fakes::read_file(root / "out" / "a.bin"), "bytes");
  EXPECT_TRUE(output_taken(*folder, "a.bin"));
  EXPECT_FALSE(output_taken(*folder, "b.bin"));

  // A write the system cuts short (here a file size limit of 4 bytes) leaves
  // no part of the file behind.
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit was{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
  rlimit small = was;
  small.rlim_cur = 4;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto cut = write_output(*folder, "b.bin", "more than four bytes");
  ::setrlimit(RLIMIT_FSIZE, &was);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().description, std::strerror(EFBIG));
  EXPECT_FALSE(fs::exists(root / "out" / "b.bin"));
}

}  // namespace
}  // namespace vestrel::testing
