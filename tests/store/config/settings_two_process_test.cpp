// Two processes (each with two threads) change the same user file at once, as
// a terminal session and a server do. No change may be lost and the file must
// stay whole.

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/yaml.hpp"
#include "fakes/settings_root.hpp"
#include "store/config/config.hpp"

namespace nuvex::config {
namespace {

namespace fs = std::filesystem;

constexpr int kProcesses = 2;
constexpr int kThreads = 2;
constexpr int kKeysPerThread = 40;

std::string key_name(int process, int thread, int i) { return fmt::format("p{}_t{}_k{}", process, thread, i); }

// Runs in the forked child: waits for the start signal, writes its settings,
// and reports through the exit status only.
[[noreturn]] void write_settings(int process, const std::vector<fs::path>& paths, int start_fd) {
  char go = 0;
  if (::read(start_fd, &go, 1) < 0) std::_Exit(2);
  const Config store(paths, FileStorage{paths.back().parent_path() / "secrets.yaml"});
  std::vector<std::thread> threads;
  std::vector<int> failures(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kKeysPerThread; ++i)
        if (!store.set_param(key_name(process, t, i), i)) ++failures[t];
    });
  }
  for (auto& th : threads) th.join();
  for (int f : failures)
    if (f != 0) std::_Exit(1);
  std::_Exit(0);
}

using SettingsTwoProcessTest = fakes::SettingsRootTest;

TEST_F(SettingsTwoProcessTest, ConcurrentWritersKeepEveryChange) {
  const fs::path user = root() / "config" / "config.yaml";
  const std::vector<fs::path> paths{fakes::SettingsRoot::global_config_file(), user};
  fakes::write_file(user, "existing: kept\n");

  int start[2];
  ASSERT_EQ(::pipe(start), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(start[1]);
      write_settings(p, paths, start[0]);
    }
    children.push_back(pid);
  }
  ::close(start[0]);
  ::close(start[1]);  // end of file wakes both children at once

  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a writer saw an error";
  }

  auto parsed = base::yaml_to_json(fakes::read_file(user));
  ASSERT_TRUE(parsed.has_value()) << parsed.error().message();
  ASSERT_TRUE(parsed->is_object());
  EXPECT_EQ((*parsed)["existing"], "kept");
  int missing = 0;
  for (int p = 0; p < kProcesses; ++p)
    for (int t = 0; t < kThreads; ++t)
      for (int i = 0; i < kKeysPerThread; ++i) {
        const auto key = key_name(p, t, i);
        if (!parsed->contains(key) || (*parsed)[key] != i) {
          ++missing;
          ADD_FAILURE() << "lost " << key;
        }
      }
  EXPECT_EQ(missing, 0);
  for (const auto& e : fs::directory_iterator(user.parent_path()))
    EXPECT_NE(e.path().extension(), ".tmp") << "left behind: " << e.path();
}

}  // namespace
}  // namespace nuvex::config
