#pragma once

// A virtual X display for one test: Xvfb started as a real child on a display
// number it picks itself (-displayfd), with DISPLAY pointing at it while the
// object lives. Tests skip when Xvfb or the desktop helpers are missing:
//
//   fakes::XvfbDisplay x;
//   if (!x.ready()) GTEST_SKIP() << x.why_not();

#include <poll.h>
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "base/child.hpp"
#include "base/process.hpp"
#include "fakes/scoped_env.hpp"

namespace nuvex::fakes {

class XvfbDisplay {
 public:
  explicit XvfbDisplay(const char* screen = "1024x768x24") {
    for (const char* program : {"Xvfb", "xdotool", "import", "xclip"}) {
      if (!base::find_executable(program)) {
        why_not_ = std::string(program) + " is not installed";
        return;
      }
    }
    auto child = base::Child::spawn(
        base::ChildSpec{.program = "Xvfb",
                        .args = {"-displayfd", "1", "-screen", "0", screen, "-nolisten", "tcp", "-noreset"},
                        .stdin_io = base::ChildStdio::Null,
                        .stdout_io = base::ChildStdio::Pipe,
                        .stderr_io = base::ChildStdio::Null});
    if (!child) {
      why_not_ = "Xvfb did not start: " + child.error().message();
      return;
    }
    child_.emplace(std::move(*child));
    // Xvfb writes its display number once it accepts connections.
    base::Fd out = child_->take_stdout();
    std::string number;
    char c = 0;
    pollfd p{out.get(), POLLIN, 0};
    while (::poll(&p, 1, 20'000) == 1 && ::read(out.get(), &c, 1) == 1 && c != '\n') number += c;
    if (number.empty()) {
      why_not_ = "Xvfb gave no display number";
      return;
    }
    display_ = ":" + number;
    env_ = std::make_unique<testing::ScopedEnv>("DISPLAY", display_.c_str());
  }
  ~XvfbDisplay() {
    env_.reset();
    if (child_) child_->terminate_group();
  }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  bool ready() const { return !display_.empty(); }
  const std::string& why_not() const { return why_not_; }
  // ":N"
  const std::string& display() const { return display_; }

 private:
  std::optional<base::Child> child_;
  std::string display_;
  std::string why_not_;
  std::unique_ptr<testing::ScopedEnv> env_;
};

}  // namespace nuvex::fakes
