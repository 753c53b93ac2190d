#pragma once

// Capturing what the renderers write: standard output or error redirected to
// a temp file (a pipe, for the renderers), or standard output on a
// pseudo-terminal in raw mode, so the bytes arrive exactly as written.
//
// The test process runs with NO_COLOR set (render_test_support.cpp), so the
// cached colour decision is "off" for both streams and captures are plain.
// Styled output is checked in a child process that forces colour.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <string>

#include "fakes/settings_root.hpp"

namespace nuvex::cli::output::render_testing {

// The scenario a child run of this binary plays, when it is one.
const char* child_scenario();

class CaptureFd {
 public:
  explicit CaptureFd(int fd) : fd_(fd) {
    std::fflush(nullptr);
    char name[] = "/tmp/nuvex-render-XXXXXX";
    file_ = ::mkstemp(name);
    if (file_ < 0) throw std::runtime_error("mkstemp failed");
    ::unlink(name);
    saved_ = ::dup(fd_);
    ::dup2(file_, fd_);
  }
  ~CaptureFd() { restore(); }
  CaptureFd(const CaptureFd&) = delete;
  CaptureFd& operator=(const CaptureFd&) = delete;

  // Puts the descriptor back and returns everything written meanwhile.
  std::string take() {
    restore();
    std::string out;
    ::lseek(file_, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    while ((n = ::read(file_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
  }
  int fd_;
  int file_ = -1;
  int saved_ = -1;
};

// Standard output on the slave side of a raw pseudo-terminal.
class PtyStdout {
 public:
  explicit PtyStdout(unsigned short columns = 80) {
    struct winsize ws {};
    ws.ws_col = columns;
    ws.ws_row = 24;
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) throw std::runtime_error("openpty failed");
    termios mode{};
    ::tcgetattr(slave_, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(slave_, TCSANOW, &mode);
    std::fflush(nullptr);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(slave_, STDOUT_FILENO);
  }
  ~PtyStdout() {
    restore();
    ::close(master_);
    ::close(slave_);
  }
  PtyStdout(const PtyStdout&) = delete;
  PtyStdout& operator=(const PtyStdout&) = delete;

  std::string take() {
    restore();
    std::string out;
    char buf[4096];
    while (true) {
      pollfd p{master_, POLLIN, 0};
      if (::poll(&p, 1, 0) <= 0) break;
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  int master_ = -1;
  int slave_ = -1;
  int saved_ = -1;
};

// The text of a fixture under tests/fixtures/render/.
std::string fixture(const std::string& name);

}  // namespace nuvex::cli::output::render_testing
