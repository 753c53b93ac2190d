#pragma once

// Running a child program to completion and collecting what it writes.
// The child gets no shell, reads /dev/null (or the bytes it is given) and lives in a process group of its
// own, so that giving up on it (time-out, cancellation) can kill everything it
// started, not just the direct child.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancellation.hpp"
#include "base/deadline.hpp"
#include "base/error.hpp"
#include "base/exit_status.hpp"
#include "base/process_failure.hpp"

namespace nuvex::base {

// What becomes of one output stream of the child. Output past
// `ProcessSpec::output_limit` is read and dropped either way, so the child never blocks on
// a full pipe.
enum class OutputMode {
  // The first `output_limit` bytes are kept.
  Head,
  // The last `output_limit` bytes are kept: for error output, whose end
  // usually says what went wrong.
  Tail,
  // The stream is /dev/null and nothing is captured.
  Discard,
};

struct ProcessSpec {
  // Searched on PATH when it holds no '/'; otherwise taken as a path, relative
  // ones resolving against `cwd` when that is set.
  std::string program;
  std::vector<std::string> args{};
  std::optional<std::filesystem::path> cwd{};
  // An open directory the child changes into before it starts (before
  // `cwd`, which then resolves against it): for work that must happen in the
  // directory once opened, whatever its path names by the time the child
  // starts. Borrowed, not closed; -1 for none.
  int cwd_fd = -1;
  // The child's environment: this process's own, without the names in
  // `env_remove`, then `env_set` applied in order (so it may set a removed
  // name again).
  std::vector<std::string> env_remove{};
  std::vector<std::pair<std::string, std::string>> env_set{};
  OutputMode stdout_mode = OutputMode::Head;
  OutputMode stderr_mode = OutputMode::Head;
  // Per captured stream (see OutputMode).
  std::size_t output_limit = std::size_t{16} << 20;
  // Written to the child's standard input while its outputs drain, which is
  // then closed; none gives the child /dev/null.
  std::optional<std::string> stdin_data{};
  // Counted from the start; when it runs out the whole process group is
  // killed and reaped.
  std::optional<Clock::duration> timeout{};
};

struct ProcessOutput {
  ExitStatus status;
  std::string stdout_data;
  std::string stderr_data;
  // Set when bytes were dropped (from the end in Head mode, from the start in
  // Tail mode).
  bool stdout_truncated = false;
  bool stderr_truncated = false;
  // With `stdin_data`: false when the child closed its input before taking
  // all of it (or, for a non-empty text, took none).
  bool stdin_delivered = true;
};

// Runs the program and waits until it has exited and both output streams are
// closed (a grandchild holding them keeps the run going until the time-out).
// Errors carry a `ProcessFailure`; spawn and I/O errors read like
// "No such file or directory (os error 2)". On time-out or cancellation the
// process group gets SIGKILL and the child is reaped before returning.
Result<ProcessOutput> run_process(const ProcessSpec& spec, const CancellationToken& token = {});

// The first executable regular file named `name` in the folders of this
// process's PATH (an empty entry is the current folder); `name` itself when
// it holds a '/' and is one. None when there is none.
std::optional<std::filesystem::path> find_executable(std::string_view name);

// The value of this process's environment variable `name`; none when it is
// unset or not valid UTF-8.
std::optional<std::string> env_utf8(const char* name);

}  // namespace nuvex::base
