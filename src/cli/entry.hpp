#pragma once

// The process entry: the main thread, logging set-up, the top-level command
// and how its outcome becomes the exit status.

#include <functional>
#include <string>

#include "base/error.hpp"

namespace nuvex::cli {

// "Error: " and the outermost message; when the error has causes, a blank
// line, "Caused by:" and one line per cause indented by four spaces.
std::string format_error(const base::Error& error);

// Runs `body` on a thread named "nuvex-cli-main" with an 8 MiB stack and
// waits for it. An exception escaping `body` is reported on standard error as
// "thread 'nuvex-cli-main' panicked: <what>" and becomes the error
// "nuvex-cli main thread panicked".
base::Result<void> run_on_main_thread(std::function<base::Result<void>()> body);

// Hands this build's built-in MCP servers to the agent's registry, so that
// `--with-builtin`, configured built-in extensions and the configure dialog
// find them.
void register_builtin_servers();

// Everything the main thread does: parse, set logging up, run the command.
base::Result<void> run(int argc, char** argv);

// The program: returns the exit status. This is the one place a failure
// becomes one: "Error: ..." and 1, or the status a command asked for with
// `exit_with` (cli/exit.hpp).
int main_entry(int argc, char** argv);

}  // namespace nuvex::cli
