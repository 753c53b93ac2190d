#pragma once

// Runs the built `vestrel` and the Debian programs that make its fixtures
// (ffmpeg) and read back what it writes (ffprobe).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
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

inline Outcome run_program(std::string program, std::vector<std::string> args,
                           std::chrono::seconds timeout = std::chrono::minutes(5)) {
  nuvex::base::ProcessSpec spec;
  spec.program = std::move(program);
  spec.args = std::move(args);
  spec.timeout = timeout;
  auto out = nuvex::base::run_process(spec);
  if (!out) {
    ADD_FAILURE() << out.error().full_message();
    return {};
  }
  return {out->status.code.value_or(-1), std::move(out->stdout_data), std::move(out->stderr_data)};
}

inline Outcome vestrel(std::vector<std::string> args, std::chrono::seconds timeout = std::chrono::minutes(5)) {
  return run_program(VESTREL_BINARY, std::move(args), timeout);
}

// Peak resident sizes in bytes: the program's own (its high-water mark,
// read while it runs), and the largest of it and every process it waited
// for (its helper processes), which wait4 reports; the latter also counts
// the test's own image the child was forked from before its exec.
struct Peaks {
  long long own = 0;
  long long with_helpers = 0;
};

inline long long high_water_mark(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  return 0;
}

// `vestrel` with `args`, its outputs kept in `scratch`, and its peaks.
inline Outcome vestrel_measured(const std::vector<std::string>& args, const std::filesystem::path& scratch,
                                std::chrono::seconds timeout, Peaks& peaks) {
  const std::string out = (scratch / "stdout").string();
  const std::string err = (scratch / "stderr").string();
  std::vector<std::string> argv_text = {VESTREL_BINARY};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The sanitizer's quarantine of freed memory (256 MiB) would count as the
  // program's own; ignored by a build without it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  const std::string asan_options = std::string(asan ? asan : "") + ":quarantine_size_mb=16";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::setenv("ASAN_OPTIONS", asan_options.c_str(), 1);
    const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int in = ::open("/dev/null", O_RDONLY);
    if (o < 0 || e < 0 || in < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(o, 1);
    ::dup2(e, 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  EXPECT_GT(pid, 0);
  Outcome outcome;
  if (pid <= 0) return outcome;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t got = ::wait4(pid, &status, WNOHANG, &usage);
    if (got == pid) break;
    peaks.own = std::max(peaks.own, high_water_mark(pid));
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(-pid, SIGKILL);
      ::wait4(pid, &status, 0, &usage);
      ADD_FAILURE() << "vestrel outlived " << timeout.count() << " s";
      break;
    }
    ::usleep(20000);
  }
  peaks.with_helpers = static_cast<long long>(usage.ru_maxrss) * 1024;
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  outcome.out = nuvex::fakes::read_file(out);
  outcome.err = nuvex::fakes::read_file(err);
  return outcome;
}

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

// A one-second QuickTime file of 16 x 16 PNG pictures whose every picture
// says, in its own header, that it is 16000 x 16000: a small file that
// would have frames of 768 MB allocated for it.
inline void oversized_pictures(const std::filesystem::path& path) {
  const std::filesystem::path small = path.string() + ".small.mov";
  ffmpeg({"-f", "lavfi", "-i", "color=gray:size=16x16:rate=5:duration=1", "-c:v", "png", "-f", "mov", small.string()});
  std::string bytes = nuvex::fakes::read_file(small);
  std::filesystem::remove(small);
  const std::string header("IHDR\0\0\0\x10\0\0\0\x10", 12);
  const std::string huge("\0\0\x3e\x80\0\0\x3e\x80", 8);
  int pictures = 0;
  for (auto at = bytes.find(header); at != std::string::npos; at = bytes.find(header, at + 1), ++pictures)
    bytes.replace(at + 4, 8, huge);
  ASSERT_EQ(pictures, 5);
  nuvex::fakes::write_file(path, bytes);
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
