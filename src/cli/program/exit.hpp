#pragma once

// How a command ends the program with a status of its own. The one error
// exit (`main_entry`) prints "Error: " and the error's chain and ends with
// status 1. A command that has printed why it stops in a form of its own
// (help or a usage error, a report, a failure shown the way the session shows
// errors) returns `exit_with(status)` instead: the error travels up like any
// other, and the exit ends the program with that status, printing nothing.

#include <optional>

#include "base/error.hpp"

namespace nuvex::cli {

struct ExitRequest {
  int status = 1;
};

// An error whose only effect is ending the program with `status`.
base::Error exit_with(int status);

// The status `error` ends the program with when it came from `exit_with`.
std::optional<int> requested_exit_status(const base::Error& error);

}  // namespace nuvex::cli
