#pragma once

#include <optional>
#include <string>

namespace nuvex::base {

// How a child ended: exactly one of `code` and `signal` is set.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool core_dumped = false;

  static ExitStatus from_wait_status(int wait_status);
  bool success() const { return code == 0; }
  // "exit status: 1", "signal: 9 (SIGKILL)", "... (core dumped)".
  std::string to_string() const;
  bool operator==(const ExitStatus&) const = default;
};

}  // namespace nuvex::base
