#pragma once

// Local git repositories made in a test, for code that clones by path or
// file:// URL: never the network.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "base/process.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::fakes {

using RepoFiles = std::vector<std::pair<std::string, std::string>>;

// `git args...` in `dir` with a fixed identity and branch name; a git
// failure fails the test.
inline void git(const std::filesystem::path& dir, std::vector<std::string> args) {
  base::ProcessSpec spec{.program = "git"};
  spec.args = {"-c", "user.name=Test", "-c", "user.email=test@example.invalid", "-c", "init.defaultBranch=main"};
  spec.args.insert(spec.args.end(), args.begin(), args.end());
  spec.cwd = dir;
  auto ran = base::run_process(spec);
  ASSERT_TRUE(ran && ran->status.success()) << "git failed: " << (ran ? ran->stderr_data : ran.error().message());
}

// Writes `files` into the repository and commits everything.
inline void commit_files(const std::filesystem::path& repo, const RepoFiles& files) {
  for (const auto& [path, text] : files) write_file(repo / path, text);
  git(repo, {"add", "-A"});
  git(repo, {"commit", "-q", "-m", "change"});
}

// A new repository at `repo` holding `files` in one commit.
inline std::filesystem::path make_git_repo(const std::filesystem::path& repo, const RepoFiles& files) {
  std::filesystem::create_directories(repo);
  git(repo, {"init", "-q"});
  commit_files(repo, files);
  return repo;
}

// Keeps the user's and the system's git configuration (a diff driver, rename
// detection turned off, quoted paths) out of what git prints in a test.
class IsolatedGitConfig {
 public:
  IsolatedGitConfig() = default;

  // The same for a child whose environment is built from scratch.
  static std::vector<std::pair<std::string, std::string>> env() {
    return {{"GIT_CONFIG_GLOBAL", "/dev/null"}, {"GIT_CONFIG_NOSYSTEM", "1"}};
  }

 private:
  testing::ScopedEnv global_{"GIT_CONFIG_GLOBAL", "/dev/null"};
  testing::ScopedEnv system_{"GIT_CONFIG_NOSYSTEM", "1"};
};

}  // namespace nuvex::fakes
