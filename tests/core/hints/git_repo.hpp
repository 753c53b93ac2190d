#pragma once

// Runs git for the hint tests' fixtures, failing the test when git does.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace nuvex::hints::testing {

inline void git(const std::filesystem::path& dir, std::vector<std::string> args) {
  std::vector<std::string> all = {
      "-c", "user.name=t", "-c", "user.email=t@example.com", "-c", "init.defaultBranch=main"};
  all.insert(all.end(), args.begin(), args.end());
  auto out = base::run_process(base::ProcessSpec{.program = "git", .args = all, .cwd = dir});
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_TRUE(out->status.success()) << out->stderr_data;
}

}  // namespace nuvex::hints::testing
