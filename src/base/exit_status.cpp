#include "base/exit_status.hpp"

#include <sys/wait.h>

#include <fmt/format.h>

#include <cstring>

namespace nuvex::base {

ExitStatus ExitStatus::from_wait_status(int wait_status) {
  ExitStatus s;
  if (WIFEXITED(wait_status)) {
    s.code = WEXITSTATUS(wait_status);
  } else if (WIFSIGNALED(wait_status)) {
    s.signal = WTERMSIG(wait_status);
    s.core_dumped = WCOREDUMP(wait_status);
  }
  return s;
}

std::string ExitStatus::to_string() const {
  if (code) return fmt::format("exit status: {}", *code);
  if (!signal) return "unknown exit status";
  const char* abbrev = sigabbrev_np(*signal);
  std::string text = abbrev ? fmt::format("signal: {} (SIG{})", *signal, abbrev) : fmt::format("signal: {}", *signal);
  if (core_dumped) text += " (core dumped)";
  return text;
}

}  // namespace nuvex::base
