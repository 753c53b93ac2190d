#pragma once

// One run of a command-line agent program that answers once: the prompt
// goes to its standard input while its standard output is read line by
// line, and the run ends when the program has exited. Cancelling the token,
// running out of time, or the program going quiet for the silence bound,
// kills the program's whole group.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/cancellation.hpp"
#include "base/deadline.hpp"
#include "base/exit_status.hpp"
#include "base/expected.hpp"
#include "providers/cli_child.hpp"

namespace nuvex::providers::cli_run {

struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Set in the child's environment after the usual one is made.
  std::vector<std::pair<std::string, std::string>> env;
  // Counted from the start; none: the run may take as long as it takes.
  std::optional<base::Clock::duration> timeout;
  // How long the program may send nothing (nor exit) before it is taken for
  // hung.
  std::chrono::milliseconds silence = cli::kSilenceBound;
};

struct Output {
  // Trimmed of white space; empty lines left out.
  std::vector<std::string> lines;
  base::ExitStatus status;
  // Empty when the whole prompt was written.
  std::string write_error;
  // The end of what the program wrote to its standard error.
  std::string stderr_tail;
};

struct Failure {
  enum class Kind { Spawn, Read, TimedOut, Silent, Cancelled };
  Kind kind;
  // The cause, for the provider's own wording ("sent nothing for 600 s" for
  // `Silent`).
  std::string text;
};

base::Expected<Output, Failure> run_lines(const Command& command, std::string input,
                                          const base::CancellationToken& token);

}  // namespace nuvex::providers::cli_run
