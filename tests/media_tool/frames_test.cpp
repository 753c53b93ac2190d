#include "media_tool/frames.hpp"

#include <gtest/gtest.h>

#include <stb_image.h>

#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "fakes/temp_dir.hpp"
#include "media_tool/media_fixtures.hpp"

namespace vestrel::testing {
namespace {

namespace fs = std::filesystem;
namespace fakes = nuvex::fakes;

TEST(FrameGeometry, FitsInsideTheLargestPictureAndNeverEnlarges) {
  EXPECT_EQ(fit_size(320, 240), std::pair(320, 240));
  EXPECT_EQ(fit_size(1920, 1080), std::pair(1280, 720));
  EXPECT_EQ(fit_size(1600, 1200), std::pair(960, 720));
  EXPECT_EQ(fit_size(1080, 1920), std::pair(405, 720));
  EXPECT_EQ(fit_size(4000, 10), std::pair(1280, 3));
}

TEST(FrameGeometry, QuarterTurnsMovePixelsClockwise) {
  // 2 x 1: a red pixel left of a blue one.
  const Picture wide{2, 1, {255, 0, 0, 0, 0, 255}};
  const Picture once = turn(wide, 1);
  EXPECT_EQ(once.width, 1);
  EXPECT_EQ(once.height, 2);
  EXPECT_EQ(once.rgb, (std::vector<std::uint8_t>{255, 0, 0, 0, 0, 255}));  // red on top
  EXPECT_EQ(turn(wide, 2).rgb, (std::vector<std::uint8_t>{0, 0, 255, 255, 0, 0}));
  EXPECT_EQ(turn(wide, 3).rgb, (std::vector<std::uint8_t>{0, 0, 255, 255, 0, 0}));  // blue on top
}

TEST(SceneDelta, CountsColourNotAlphaOverTheWholeRange) {
  const Picture red{4, 4, std::vector<std::uint8_t>(48, 0)};
  Picture blue = red;
  for (std::size_t i = 0; i < 48; i += 3) blue.rgb[i + 2] = 255;
  Picture white = red;
  std::ranges::fill(white.rgb, 255);
  const auto black_sample = scene_sample(red);
  ASSERT_EQ(black_sample.size(), 2304u);
  EXPECT_EQ(scene_delta(black_sample, black_sample), 0);
  EXPECT_DOUBLE_EQ(scene_delta(black_sample, scene_sample(white)), 1);
  EXPECT_NEAR(scene_delta(black_sample, scene_sample(blue)), 1.0 / 3, 1e-9);
}

TEST(FileUrl, EscapesWhatAPathMayNotHold) {
  EXPECT_EQ(file_url("/r/a b/Слайд#1.mp4"), "file:///r/a%20b/%D0%A1%D0%BB%D0%B0%D0%B9%D0%B4%231.mp4");
}

class Frames : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media = new fakes::TempDir("vestrel-frames");
    const fs::path m = media->path();
    testsrc(m / "v.mp4", 10);
    testsrc(m / "short.mp4", 2);
    testsrc(m / "plain.mp4", 3);
    // The rotation tag is only kept when the stream is copied.
    ffmpeg({"-i", (m / "plain.mp4").string(), "-c", "copy", "-metadata:s:v", "rotate=90", (m / "turned.mp4").string()});
    // ffmpeg's own upright rendering of the first picture.
    ffmpeg({"-i", (m / "turned.mp4").string(), "-frames:v", "1", (m / "upright.png").string()});
    ffmpeg({"-f", "lavfi", "-i", "testsrc=size=1600x1200:rate=5:duration=2", "-pix_fmt", "yuv420p", (m / "big.mp4").string()});
    ffmpeg({"-f", "lavfi", "-i", "color=red:size=160x90:rate=25:duration=3", "-f", "lavfi", "-i",
            "color=blue:size=160x90:rate=25:duration=3", "-f", "lavfi", "-i", "color=red:size=160x90:rate=25:duration=4",
            "-filter_complex", "[0:v][1:v][2:v]concat=n=3:v=1:a=0", "-pix_fmt", "yuv420p", (m / "cuts.mp4").string()});
    ffmpeg({"-f", "lavfi", "-i", "color=gray:size=160x90:rate=25:duration=6", "-pix_fmt", "yuv420p",
            (m / "still.mp4").string()});
    sine(m / "a.wav", 3);
  }
  static void TearDownTestSuite() { delete media; }

  void SetUp() override {
    fs::create_directories(root);
    for (const auto& entry : fs::directory_iterator(media->path())) fs::copy_file(entry.path(), root / entry.path().filename());
  }

  nlohmann::json run(const std::string& mode, const std::string& file, const std::string& interval,
                     const std::string& count, const std::string& out = "out") {
    const Outcome result = vestrel({mode, r, r + "/" + file, r + "/" + out, interval, count});
    EXPECT_EQ(result.status, 0) << result.err;
    EXPECT_EQ(result.err, "");
    return result.status == 0 ? nlohmann::json::parse(result.out) : nlohmann::json::object();
  }

  static inline fakes::TempDir* media = nullptr;
  fakes::TempDir dir{"vestrel-frames-run"};
  fs::path root = dir.path() / "R";
  std::string r = root.string();
};

std::vector<double> seconds_of(const nlohmann::json& result) {
  std::vector<double> out;
  for (const auto& f : result["frames"]) out.push_back(f["seconds"]);
  return out;
}

TEST_F(Frames, SamplesAtEvenStepsAndNamesFilesByCandidate) {
  const auto result = run("frames", "v.mp4", "1", "5");
  EXPECT_EQ(seconds_of(result), (std::vector<double>{0, 2, 4, 6, 8}));
  EXPECT_EQ(fakes::list_dir(root / "out"), (std::vector<std::string>{"frame-000.jpg", "frame-001.jpg", "frame-002.jpg",
                                                                     "frame-003.jpg", "frame-004.jpg"}));
  const auto& third = result["frames"][2];
  EXPECT_EQ(third["requestedSeconds"], 4);
  EXPECT_EQ(third["fragment"], "#t=4.0");
  EXPECT_EQ(third["path"], r + "/out/frame-002.jpg");
  EXPECT_EQ(third["uri"], "file://" + r + "/out/frame-002.jpg");
  EXPECT_EQ(third["sourceUri"], "file://" + r + "/v.mp4#t=4.0");
  EXPECT_EQ(third["reason"], "interval");
  EXPECT_EQ(third["sceneDelta"], 1);
  EXPECT_EQ(result["costRub"], 0);
  EXPECT_EQ(result["analysisPerformed"], false);
  EXPECT_FALSE(result.contains("sceneDetection"));
  EXPECT_EQ(fakes::mode_of(root / "out" / "frame-004.jpg"), 0600u);
  EXPECT_EQ(ffprobe(root / "out" / "frame-004.jpg", "stream=codec_name,width,height"),
            "codec_name=mjpeg\nwidth=320\nheight=240\n");

  EXPECT_EQ(seconds_of(run("frames", "v.mp4", "3", "100", "out3")), (std::vector<double>{0, 3, 6, 9}));
  EXPECT_EQ(seconds_of(run("frames", "short.mp4", "5", "10", "out5")), (std::vector<double>{0}));
  EXPECT_EQ(seconds_of(run("frames", "v.mp4", "1", "2.9", "out2")), (std::vector<double>{0, 5}));
}

// Mean difference per colour value of two pictures of one size, 0 to 255.
double difference(const fs::path& a, const fs::path& b) {
  int aw = 0, ah = 0, bw = 0, bh = 0, n = 0;
  unsigned char* pa = stbi_load(a.c_str(), &aw, &ah, &n, 3);
  unsigned char* pb = stbi_load(b.c_str(), &bw, &bh, &n, 3);
  double sum = 255;
  if (pa != nullptr && pb != nullptr && aw == bw && ah == bh) {
    sum = 0;
    for (int i = 0; i < aw * ah * 3; ++i) sum += std::abs(pa[i] - pb[i]);
    sum /= aw * ah * 3;
  }
  stbi_image_free(pa);
  stbi_image_free(pb);
  return sum;
}

TEST_F(Frames, PicturesAreUprightAndFitTheLargestSize) {
  run("frames", "turned.mp4", "1", "1", "turned");
  EXPECT_EQ(ffprobe(root / "turned" / "frame-000.jpg", "stream=width,height"), "width=240\nheight=320\n");
  EXPECT_LT(difference(root / "turned" / "frame-000.jpg", root / "upright.png"), 10);
  run("frames", "big.mp4", "1", "1", "big");
  EXPECT_EQ(ffprobe(root / "big" / "frame-000.jpg", "stream=width,height"), "width=960\nheight=720\n");
}

TEST_F(Frames, EventsKeepTheCutsWithGapsInTheNumbers) {
  const auto result = run("events", "cuts.mp4", "1", "5");
  EXPECT_EQ(seconds_of(result), (std::vector<double>{0, 3, 6}));
  EXPECT_EQ(fakes::list_dir(root / "out"), (std::vector<std::string>{"frame-000.jpg", "frame-003.jpg", "frame-006.jpg"}));
  EXPECT_EQ(result["frames"][0]["sceneDelta"], 1);
  EXPECT_GT(result["frames"][1]["sceneDelta"].get<double>(), 0.5);
  EXPECT_EQ(result["frames"][1]["reason"], "sampled_scene_change");
  EXPECT_EQ(result["sceneDetection"],
            (nlohmann::json{{"algorithm", "mean_rgb_delta"}, {"threshold", 0.15}, {"candidateLimit", 100}}));
  EXPECT_EQ(result["costRub"], 0);
  EXPECT_EQ(result["analysisPerformed"], false);

  // At most the count asked for; the loop ends at the next cut.
  EXPECT_EQ(seconds_of(run("events", "cuts.mp4", "1", "2", "two")), (std::vector<double>{0, 3}));
  const auto still = run("events", "still.mp4", "1", "5", "still");
  ASSERT_EQ(still["frames"].size(), 1u);
  EXPECT_EQ(still["frames"][0]["sceneDelta"], 1);
}

// The numbers are judged before the output folder is made; so are those of
// "chunks", which share the refusal.
TEST_F(Frames, NumbersThatRefuseTheJobLeaveNoFolder) {
  const struct {
    const char* mode;
    const char* file;
    const char* interval;
    const char* count;
  } cases[] = {
      {"frames", "v.mp4", "0.001", "1000000000"}, {"frames", "v.mp4", "1", "nan"}, {"frames", "v.mp4", "1", "-5"},
      {"frames", "v.mp4", "inf", "3"},           {"frames", "v.mp4", "0.01", "100"}, {"events", "v.mp4", "0.001", "1000000"},
      {"chunks", "a.wav", "5", "3"},             {"chunks", "a.wav", "10", "0.5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.interval + " " + c.count);
    const Outcome refused = vestrel({c.mode, r, r + "/" + c.file, r + "/refused", c.interval, c.count});
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "Vestrel: Invalid numeric bound\n");
    EXPECT_FALSE(fs::exists(root / "refused"));
    fs::remove_all(root / "refused");
  }
}

TEST_F(Frames, APictureDeclaredPastTheBoundFailsAtOnceInLittleMemory) {
  oversized_pictures(root / "huge.mov");
  for (const char* mode : {"frames", "events"}) {
    SCOPED_TRACE(mode);
    Peaks peaks;
    const Outcome run = vestrel_measured({mode, r, r + "/huge.mov", r + "/" + mode, "1", "1"}, dir.path(),
                                         std::chrono::seconds(60), peaks);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "Vestrel: Video picture exceeds 50000000 pixels or is invalid\n");
    // One frame as the file declares it takes 768 MB.
    EXPECT_LT(peaks.own, 300ll << 20);
  }
  // Reading the streams' details decodes a picture too.
  Peaks peaks;
  const Outcome inspected = vestrel_measured({"inspect", r, r + "/huge.mov"}, dir.path(), std::chrono::seconds(60), peaks);
  EXPECT_EQ(inspected.status, 0) << inspected.err;
  EXPECT_LT(peaks.own, 300ll << 20);
}

TEST_F(Frames, RefusalsLeaveTheFolderAndWrittenPictures) {
  const Outcome sound = vestrel({"frames", r, r + "/a.wav", r + "/out", "1", "5"});
  EXPECT_EQ(sound.err, "Vestrel: Video track required\n");
  EXPECT_TRUE(fs::is_directory(root / "out"));
  for (const auto& [interval, count] : {std::pair{"0", "5"}, {"86400.5", "5"}, {"1", "0"}, {"1", "101"}, {"1", " 5"}})
    EXPECT_EQ(vestrel({"events", r, r + "/v.mp4", r + "/out", interval, count}).err, "Vestrel: Invalid numeric bound\n");
  EXPECT_EQ(vestrel({"frames", r, r + "/v.mp4", r + "/out", "1"}).err,
            "Vestrel: Expected output and two numeric bounds\n");
  fakes::write_file(root / "out" / "frame-002.jpg", "mine");
  const Outcome taken = vestrel({"frames", r, r + "/v.mp4", r + "/out", "1", "5"});
  EXPECT_EQ(taken.status, 1);
  EXPECT_EQ(taken.out, "");
  EXPECT_EQ(taken.err, "Vestrel: Output exists\n");
  EXPECT_EQ(fakes::list_dir(root / "out"), (std::vector<std::string>{"frame-000.jpg", "frame-001.jpg", "frame-002.jpg"}));
  EXPECT_EQ(fakes::read_file(root / "out" / "frame-002.jpg"), "mine");
}

}  // namespace
}  // namespace vestrel::testing
