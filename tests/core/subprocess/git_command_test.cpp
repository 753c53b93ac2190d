#include "core/subprocess/git_command.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace nuvex::subprocess {
namespace {

const std::vector<std::string> kOverrides = {"-c", "safe.bareRepository=explicit", "-c", "core.fsmonitor=false"};

bool git_on_path() {
  base::ProcessSpec which{.program = "sh", .args = {"-c", "command -v git"}};
  auto out = base::run_process(which);
  return out && out->status.success();
}

TEST(GitCommand, OverridesComeFirstAndNothingElseIsSet) {
  base::ProcessSpec cmd = git_command();
  EXPECT_EQ(cmd.program, "git");
  EXPECT_EQ(cmd.args, kOverrides);
  EXPECT_FALSE(cmd.cwd);
  EXPECT_FALSE(cmd.timeout);

  cmd.args.push_back("status");
  ASSERT_EQ(cmd.args.size(), 5u);
  EXPECT_EQ(cmd.args[4], "status");
}

TEST(GitCommand, EachCommandIsIndependent) {
  base::ProcessSpec first = git_command();
  first.args.push_back("clone");
  first.cwd = std::filesystem::temp_directory_path();
  const base::ProcessSpec second = git_command();
  EXPECT_EQ(second.args, kOverrides);
  EXPECT_FALSE(second.cwd);
}

TEST(GitCommand, RunsGit) {
  if (!git_on_path()) GTEST_SKIP() << "git is not installed";
  base::ProcessSpec cmd = git_command();
  cmd.args.push_back("version");
  auto out = base::run_process(cmd);
  ASSERT_TRUE(out) << out.error().full_message();
  EXPECT_TRUE(out->status.success()) << out->stderr_data;
  EXPECT_TRUE(out->stdout_data.starts_with("git version ")) << out->stdout_data;
}

}  // namespace
}  // namespace nuvex::subprocess
