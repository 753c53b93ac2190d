#pragma once

// Runs the forms driver on a pseudo-terminal of its own and reads the record
// it leaves in its results file.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/pty.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli::forms_testing {

class FormsDriver {
 public:
  // `stderr_to_null`: the driver's standard error goes to /dev/null, so only
  // standard input and output are the terminal. Colour is off unless `env`
  // says otherwise, so prompts can be matched as plain text (the widgets
  // style their own lines whatever the setting).
  FormsDriver(const std::vector<std::string>& args, bool stderr_to_null = false,
              std::vector<std::pair<std::string, std::string>> env = {{"NO_COLOR", "1"}})
      : results_(dir_.path() / "results") {
    std::vector<std::string> argv;
    if (stderr_to_null) argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>/dev/null"};
    argv.push_back(NUVEX_FORMS_DRIVER);
    argv.push_back(results_.native());
    argv.insert(argv.end(), args.begin(), args.end());
    pty_ = std::make_unique<fakes::PtyProcess>(fakes::PtyProcess::Options{.argv = argv, .env = std::move(env)});
  }

  fakes::PtyProcess& pty() { return *pty_; }
  // Waits for `needle` on the terminal, then types `keys`.
  void answer(std::string_view needle, std::string_view keys) {
    ASSERT_TRUE(pty_->expect(needle)) << "waiting for " << needle << " in:\n" << pty_->output();
    pty_->write(keys);
  }
  // The record, after the driver ended normally.
  std::string result() {
    auto status = pty_->wait();
    EXPECT_TRUE(status) << pty_->output();
    if (status) {
      EXPECT_EQ(fakes::PtyProcess::exit_code(*status), 0) << pty_->output();
    }
    std::ifstream in(results_);
    std::stringstream text;
    text << in.rdbuf();
    std::string out = text.str();
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }

 private:
  fakes::TempDir dir_;
  std::filesystem::path results_;
  std::unique_ptr<fakes::PtyProcess> pty_;
};

inline std::string fixture_path(const std::string& name) {
  return std::string(NUVEX_FIXTURES_DIR) + "/elicitation/" + name;
}

}  // namespace nuvex::cli::forms_testing
