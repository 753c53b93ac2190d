#include "slash_fixture.hpp"

#include <pty.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>

namespace nuvex::cli::slash_testing {
namespace {

// Before any test asks for the colour decision: plain output everywhere.
const bool kPlainOutput = [] {
  ::setenv("NO_COLOR", "1", 1);
  ::unsetenv("CLICOLOR_FORCE");
  return true;
}();

}  // namespace

TerminalStdin::TerminalStdin(std::string_view keys) {
  if (::openpty(&master_, &slave_, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty failed");
  // Raw from the start, so the keys reach the widget as typed (no line
  // editing, no Ctrl-C turned into a signal, no CR made LF).
  termios mode{};
  ::tcgetattr(slave_, &mode);
  ::cfmakeraw(&mode);
  ::tcsetattr(slave_, TCSANOW, &mode);
  if (::write(master_, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
    throw std::runtime_error("writing to the pty failed");
  saved_ = ::dup(STDIN_FILENO);
  ::dup2(slave_, STDIN_FILENO);
}

TerminalStdin::~TerminalStdin() {
  ::dup2(saved_, STDIN_FILENO);
  ::close(saved_);
  ::close(slave_);
  ::close(master_);
}

}  // namespace nuvex::cli::slash_testing
