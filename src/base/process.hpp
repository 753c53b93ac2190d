#pragma once

// Running a child program to completion and collecting what it writes.
// The child gets no shell, reads /dev/null and lives in a process group of its
// own, so that giving up on it (time-out, cancellation) can kill everything it
// started, not just the direct child.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/cancellation.hpp"
#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/process_failure.hpp"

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

struct ProcessSpec {
  // Searched on PATH when it holds no '/'; otherwise taken as a path, relative
  // ones resolving against `cwd` when that is set.
  std::string program;
  std::vector<std::string> args{};
  std::optional<std::filesystem::path> cwd{};
  // Per stream. Output past it is read and dropped so the child never blocks
  // on a full pipe.
  std::size_t output_limit = std::size_t{16} << 20;
  // Counted from the start; when it runs out the whole process group is
  // killed and reaped.
  std::optional<Clock::duration> timeout{};
};

struct ProcessOutput {
  ExitStatus status;
  std::string stdout_data;
  std::string stderr_data;
  bool stdout_truncated = false;
  bool stderr_truncated = false;
};

// Runs the program and waits until it has exited and both output streams are
// closed (a grandchild holding them keeps the run going until the time-out).
// Errors carry a `ProcessFailure`; spawn and I/O errors read like
// "No such file or directory (os error 2)". On time-out or cancellation the
// process group gets SIGKILL and the child is reaped before returning.
Result<ProcessOutput> run_process(const ProcessSpec& spec, const CancellationToken& token = {});

}  // namespace nuvex::base
