#include "media_tool/assemble.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "fakes/temp_dir.hpp"
#include "media_tool/media_fixtures.hpp"

namespace vestrel::testing {
namespace {

namespace fs = std::filesystem;
using nuvex::fakes::read_file;
using nuvex::fakes::write_file;

TEST(AssemblyManifest, KeysOfTheWrongTypeCountAsAbsent) {
  auto m = parse_manifest(R"({"clips":[{"path":7,"start":"1","duration":2}],"width":"1920","height":true,
                              "keepClipAudio":"false","voice":3,"music":"m.wav"})");
  ASSERT_TRUE(m) << m.error().description;
  EXPECT_EQ(m->width, 1280);
  EXPECT_EQ(m->height, 720);
  EXPECT_TRUE(m->keep_clip_audio);
  EXPECT_FALSE(m->voice);
  EXPECT_EQ(m->music, "m.wav");
  EXPECT_FALSE(m->clips[0].path);
  EXPECT_FALSE(m->clips[0].start);
  EXPECT_EQ(m->clips[0].duration, 2);

  EXPECT_FALSE(parse_manifest(R"({"clips":[{}],"keepClipAudio":false})")->keep_clip_audio);
  EXPECT_TRUE(parse_manifest(R"({"clips":[{}],"width":1920,"height":1080})"));
  EXPECT_FALSE(parse_manifest("{").has_value());
}

class Assemble : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media = new nuvex::fakes::TempDir("vestrel-assemble-media");
    const fs::path m = media->path();
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
            "sine=frequency=440:duration=2", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", (m / "v1.mp4").string()});
    testsrc(m / "v2.mp4", 1, {"-movflags", "+faststart"});
    ffmpeg({"-i", (m / "v2.mp4").string(), "-c", "copy", "-metadata:s:v:0", "rotate=90", (m / "rot.mp4").string()});
    sine(m / "a.wav", 1.5);
    sine(m / "music.wav", 0.5, 220);
    sine(m / "tiny.wav", 0.01, 220);
    ffmpeg({"-f", "lavfi", "-i", "anullsrc=r=8000:cl=mono", "-t", "400", "-c:a", "pcm_u8", (m / "long.wav").string()});
    // The same video with every byte of its pictures zeroed: it opens, but
    // no picture decodes.
    std::string bytes = read_file(m / "v2.mp4");
    const auto mdat = bytes.find("mdat");
    ASSERT_NE(mdat, std::string::npos);
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(mdat + 4), bytes.end(), '\0');
    write_file(m / "broken.mp4", bytes);
    oversized_pictures(m / "huge.mov");
  }
  static void TearDownTestSuite() { delete media; }

  void SetUp() override {
    root = (dir.path() / "R").string();
    fs::create_directories(root);
    for (const auto& entry : fs::directory_iterator(media->path())) fs::copy_file(entry.path(), root / entry.path().filename());
  }

  Outcome assemble(const nlohmann::json& manifest, const std::string& output) {
    write_file(root + "/m.json", manifest.dump());
    return vestrel({"assemble", root, root + "/m.json", output});
  }

  nlohmann::json clip(const std::string& name) const { return {{"path", root + "/" + name}}; }

  static inline nuvex::fakes::TempDir* media = nullptr;
  nuvex::fakes::TempDir dir{"vestrel-assemble"};
  std::string root;
};

TEST_F(Assemble, ClipsAndMusicBecomeOneH264AndAacFileOfTheirSummedLength) {
  const std::string out = root + "/o.mp4";
  const Outcome run = assemble({{"clips", {clip("v1.mp4"), clip("v2.mp4")}}, {"music", root + "/music.wav"}}, out);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.out, R"({"clips":2,"costRub":0,"duration":3,"path":")" + json_path(out) + R"(","video":true})");
  EXPECT_EQ(ffprobe(out, "stream=codec_name,width,height,sample_rate,channels"),
            "codec_name=h264\nwidth=1280\nheight=720\ncodec_name=aac\nsample_rate=48000\nchannels=2\n");
  EXPECT_EQ(ffprobe(out, "format=duration"), "duration=3.000000\n");
  EXPECT_EQ(nuvex::fakes::mode_of(out) & 0777, 0600);
}

TEST_F(Assemble, SoundOnlyClipsGiveAnM4aWhateverTheOutputIsCalled) {
  const std::string out = root + "/o.mp4";
  // 0.04 s past the file's end is still within the clip's slack.
  const Outcome run = assemble({{"clips", {{{"path", root + "/a.wav"}, {"start", 0.5}, {"duration", 1.04}}}},
                                {"voice", root + "/music.wav"}, {"width", 640}, {"height", 360}},
                               out);
  ASSERT_EQ(run.status, 0) << run.err;
  const auto result = nlohmann::json::parse(run.out);
  EXPECT_EQ(result["video"], false);
  EXPECT_EQ(result["duration"], 1.04);
  EXPECT_EQ(ffprobe(out, "stream=codec_name"), "codec_name=aac\n");
  EXPECT_EQ(ffprobe(out, "format_tags=major_brand"), "TAG:major_brand=M4A \n");
}

// The gray level of each pixel of the output's first picture, shrunk to 64 x 36.
std::string first_picture(const std::string& path, const fs::path& raw) {
  ffmpeg({"-i", path, "-frames:v", "1", "-vf", "scale=64:36", "-f", "rawvideo", "-pix_fmt", "gray", raw.string()});
  return read_file(raw);
}

TEST_F(Assemble, TurnedVideoIsShownUprightWithBarsAtTheSides) {
  const std::string out = root + "/o.mp4";
  ASSERT_EQ(assemble({{"clips", {clip("rot.mp4")}}}, out).status, 0);
  const std::string gray = first_picture(out, dir.path() / "rot.gray");
  ASSERT_EQ(gray.size(), 64u * 36u);
  // Upright, 240 x 320 becomes 540 x 720: black up to x = 370 of 1280.
  auto column = [&](int x) {
    int brightest = 0;
    for (int y = 0; y < 36; ++y) brightest = std::max(brightest, static_cast<int>(static_cast<unsigned char>(gray[y * 64 + x])));
    return brightest;
  };
  EXPECT_LE(column(15), 20);
  EXPECT_LE(column(48), 20);
  EXPECT_GT(column(32), 60);
}

// A 25-frame source whose every picture is one flat gray level of its own,
// square so that it lies between bars, shown at the timeline's 30 frames a
// second: a source picture held for two frames, the switch to the next
// picture and to the next clip all show in one gray level per frame.
TEST_F(Assemble, EveryFrameShowsThePictureDueAtItsTimeBetweenBlackBars) {
  ffmpeg({"-f", "lavfi", "-i", "nullsrc=size=64x64:rate=25:duration=1,geq=lum='40+6*N':cb=128:cr=128", "-pix_fmt",
          "yuv420p", root + "/steps.mp4"});
  const std::string out = root + "/o.mp4";
  const Outcome run = assemble({{"clips", {clip("steps.mp4"), {{"path", root + "/steps.mp4"}, {"start", 0.4}}}}}, out);
  ASSERT_EQ(run.status, 0) << run.err;
  const fs::path raw = dir.path() / "steps.gray";
  // The luma plane as it is stored, 16 x 9: a plain gray conversion would
  // stretch it to full range.
  ffmpeg({"-i", out, "-vf", "scale=16:9,format=yuv420p,extractplanes=y", "-f", "rawvideo", "-pix_fmt", "gray",
          raw.string()});
  const std::string gray = read_file(raw);
  ASSERT_EQ(gray.size(), 48u * 16u * 9u);
  for (int j = 0; j < 48; ++j) {
    SCOPED_TRACE("frame " + std::to_string(j));
    // Frame j of a clip shows the source picture of 25 / 30 j seconds in.
    const int shown = j < 30 ? j * 5 / 6 : 10 + (j - 30) * 5 / 6;
    const auto pixel = [&](int x) { return static_cast<int>(static_cast<unsigned char>(gray[j * 144 + 4 * 16 + x])); };
    EXPECT_NEAR(pixel(8), 40 + 6 * shown, 2);
    EXPECT_NEAR(pixel(0), 16, 2);
    EXPECT_NEAR(pixel(15), 16, 2);
  }
}

TEST_F(Assemble, RefusalsLeaveNoOutput) {
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  fs::create_directory_symlink(elsewhere, root + "/tmp");
  fs::copy_file(root + "/a.wav", root + "/a.ogg");
  ASSERT_EQ(::mkfifo((root + "/fifo.wav").c_str(), 0600), 0);
  nlohmann::json many = nlohmann::json::array();
  for (int i = 0; i < 51; ++i) many.push_back(clip("a.wav"));
  const std::string out = root + "/o.mp4";
  const struct {
    nlohmann::json manifest;
    std::string output;
    std::string text;
  } cases[] = {
      {{{"clips", nlohmann::json::array()}}, out, "Invalid local assembly manifest"},
      {nlohmann::json::array({clip("a.wav")}), out, "Invalid local assembly manifest"},
      {{{"clips", {1}}}, out, "Invalid local assembly manifest"},
      {{{"clips", many}}, out, "Invalid local assembly manifest"},
      {{{"clips", {clip("a.wav")}}}, dir.path().string() + "/o.mp4", "Invalid local assembly manifest"},
      {{{"clips", {clip("a.wav")}}}, root + "/tmp/o.mp4", "Invalid local assembly manifest"},
      {{{"clips", {clip("a.wav")}}}, root + "/a.wav", "Invalid local assembly manifest"},
      {{{"clips", {clip("a.wav")}}}, root, "Invalid local assembly manifest"},
      {{{"clips", {clip("a.wav")}}, {"width", 1920}, {"height", 1200}}, out, "Assembly size exceeds1080p"},
      {{{"clips", {clip("a.wav")}}, {"width", 100}}, out, "Assembly size exceeds1080p"},
      {{{"clips", {{{"start", 0}}}}}, out, "Clip path required"},
      {{{"clips", {{{"path", "/etc/passwd"}}}}}, out, "Assembly input outside project or unsupported"},
      {{{"clips", {clip("a.ogg")}}}, out, "Assembly input outside project or unsupported"},
      {{{"clips", {clip("tmp/x.wav")}}}, out, "Assembly input outside project or unsupported"},
      {{{"clips", {clip("fifo.wav")}}}, out, "Assembly input outside project or unsupported"},
      {{{"clips", {{{"path", root + "/a.wav"}, {"start", 0.5}, {"duration", 1.06}}}}}, out,
       "Invalid clip bounds; total limit600seconds"},
      {{{"clips", {{{"path", root + "/a.wav"}, {"duration", 0}}}}}, out, "Invalid clip bounds; total limit600seconds"},
      {{{"clips", {{{"path", root + "/a.wav"}, {"start", -1}}}}}, out, "Invalid clip bounds; total limit600seconds"},
      {{{"clips", {clip("long.wav"), clip("long.wav")}}}, out, "Invalid clip bounds; total limit600seconds"},
      {{{"clips", {clip("v2.mp4")}}, {"voice", root + "/v2.mp4"}}, out, "Audio track unavailable"},
      {{{"clips", {clip("v1.mp4")}}, {"music", root + "/tiny.wav"}}, out, "Music loop limit"},
      {{{"clips", {clip("a.wav")}}, {"keepClipAudio", false}}, out, "No media tracks"},
      {{{"clips", {clip("broken.mp4")}}}, out, "Video frame unavailable"},
      {{{"clips", {clip("huge.mov")}}}, out, "Video picture exceeds 50000000 pixels or is invalid"},
      // Valid, but not read whole to find that out.
      {{{"clips", {clip("a.wav")}}, {"notes", std::string(1 << 20, 'x')}}, out, "Assembly manifest exceeds 1 MiB"},
      // Pictures and sound already under way when a later clip fails.
      {{{"clips", {clip("v1.mp4"), clip("broken.mp4")}}, {"music", root + "/music.wav"}}, out,
       "Video frame unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest.dump() + " -> " + c.output);
    const Outcome run = assemble(c.manifest, c.output);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Vestrel: " + c.text + "\n");
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(fs::exists(out));
    EXPECT_TRUE(fs::is_empty(elsewhere));
  }
  const Outcome outside = vestrel({"assemble", root, "/etc/hostname", out});
  EXPECT_EQ(outside.err, "Vestrel: Invalid local assembly manifest\n");
}

}  // namespace
}  // namespace vestrel::testing
