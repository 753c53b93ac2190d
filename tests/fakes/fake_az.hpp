#pragma once

// A stand-in for the Azure command-line tool: a script named `az` in a
// folder of its own, to put first on PATH. It prints what the real tool's
// `account get-access-token` prints (or fails, or sleeps first, as told),
// and notes each run's arguments and environment beside itself.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

#include "base/json.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::fakes {

class FakeAz {
 public:
  FakeAz() {
    const auto script = dir_ / "az";
    write(script,
          "#!/bin/sh\n"
          "d=$(dirname \"$0\")\n"
          "echo \"$*\" >> \"$d/runs\"\n"
          "env > \"$d/env\"\n"
          "[ -f \"$d/sleep\" ] && sleep \"$(cat \"$d/sleep\")\"\n"
          "if [ -f \"$d/fail\" ]; then cat \"$d/fail\" >&2; exit 1; fi\n"
          "cat \"$d/out\"\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    token("az-token-1");
  }

  const std::filesystem::path& dir() const { return dir_; }
  // A PATH with this folder first.
  std::string path_with(std::string_view rest = "/usr/bin:/bin") const { return fmt::format("{}:{}", dir_.string(), rest); }

  // The tool's JSON for `access_token`, valid for `lifetime` from now.
  void token(std::string_view access_token, std::chrono::seconds lifetime = std::chrono::hours(1)) const {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    const base::Json out = {{"accessToken", access_token},
                            {"expiresOn", "2030-01-01 00:00:00.000000"},
                            {"expires_on", static_cast<std::int64_t>(now + lifetime.count())},
                            {"subscription", "00000000-0000-0000-0000-000000000000"},
                            {"tenant", "11111111-1111-1111-1111-111111111111"},
                            {"tokenType", "Bearer"}};
    write(dir_ / "out", out.dump(2) + "\n");
  }
  void output(std::string_view text) const { write(dir_ / "out", text); }
  void fail(std::string_view stderr_text) const { write(dir_ / "fail", stderr_text); }
  void sleep(int seconds) const { write(dir_ / "sleep", std::to_string(seconds)); }

  int runs() const {
    std::ifstream in(dir_ / "runs");
    int n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  std::string last_args() const {
    std::ifstream in(dir_ / "runs");
    std::string line, last;
    while (std::getline(in, line)) last = line;
    return last;
  }
  std::string last_env() const {
    std::ifstream in(dir_ / "env");
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

 private:
  static void write(const std::filesystem::path& path, std::string_view text) {
    std::ofstream(path, std::ios::trunc) << text;
  }

  const TempDir temp_{"nuvex-fake-az"};
  const std::filesystem::path dir_ = temp_.path();
};

}  // namespace nuvex::fakes
