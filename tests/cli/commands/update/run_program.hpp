#pragma once

// Runs a program of the update's tests with none of the update's own
// variables inherited from the test's environment.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/process.hpp"

namespace nuvex::cli::update::run_support {

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

inline Ran run(std::string program, std::vector<std::string> args,
               std::vector<std::pair<std::string, std::string>> env = {}) {
  base::ProcessSpec spec{.program = std::move(program), .args = std::move(args)};
  spec.env_remove = {"GITHUB_TOKEN", "GH_TOKEN", "NUVEX_UPDATE_HOST", "NUVEX_UPDATE_API_HOST"};
  spec.env_set = std::move(env);
  spec.timeout = std::chrono::seconds(60);
  auto out = base::run_process(spec);
  if (!out) {
    ADD_FAILURE() << out.error().full_message();
    return {};
  }
  return {out->status.code.value_or(-1), std::move(out->stdout_data), std::move(out->stderr_data)};
}

}  // namespace nuvex::cli::update::run_support
