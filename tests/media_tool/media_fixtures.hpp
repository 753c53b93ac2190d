#pragma once

// Runs the built `vestrel` and the Debian programs that make its fixtures
// (ffmpeg) and read back what it writes (ffprobe).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/process.hpp"
#include "fakes/temp_dir.hpp"

namespace vestrel::testing {

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

inline Outcome run_program(std::string program, std::vector<std::string> args) {
  nuvex::base::ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.timeout = std::chrono::minutes(5);
  auto out = nuvex::base::run_process(spec);
  if (!out) {
    ADD_FAILURE() << out.error().full_message();
    return {};
  }
  return {out->status.code.value_or(-1), std::move(out->stdout_data), std::move(out->stderr_data)};
}

inline Outcome vestrel(std::vector<std::string> args) { return run_program(VESTREL_BINARY, std::move(args)); }

// ffmpeg with `args` after its quiet, overwriting options; fails the test
// when it does not succeed.
inline void ffmpeg(std::vector<std::string> args) {
  std::vector<std::string> all = {"-hide_banner", "-loglevel", "error", "-y"};
  all.insert(all.end(), args.begin(), args.end());
  const Outcome run = run_program("ffmpeg", std::move(all));
  ASSERT_EQ(run.status, 0) << run.err;
}

// A sine tone of `seconds` at 44.1 kHz stereo.
inline void sine(const std::filesystem::path& path, double seconds, int frequency = 440) {
  ffmpeg({"-f", "lavfi", "-i", "sine=frequency=" + std::to_string(frequency) + ":sample_rate=44100:duration=" +
                                   std::to_string(seconds),
          "-ac", "2", path.string()});
}

// The test source picture of `seconds` at 320 x 240, 25 frames a second.
inline void testsrc(const std::filesystem::path& path, double seconds, std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=" + std::to_string(seconds)};
  args.insert(args.end(), extra.begin(), extra.end());
  args.insert(args.end(), {"-pix_fmt", "yuv420p", path.string()});
  ffmpeg(std::move(args));
}

// One entry of ffprobe's compact stream listing: "codec_type=...|..." lines.
inline std::string ffprobe(const std::filesystem::path& path, const std::string& entries) {
  const Outcome run = run_program("ffprobe", {"-v", "error", "-show_entries", entries, "-of", "default=nw=1", path.string()});
  EXPECT_EQ(run.status, 0) << run.err;
  return run.out;
}

// The path as the result writes it inside a JSON text.
inline std::string json_path(std::string path) {
  std::string out;
  for (char c : path) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace vestrel::testing
