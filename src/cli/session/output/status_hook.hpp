#pragma once

// Reporting the session's status ("waiting", "thinking", ...) to a command
// the user names in NUVEX_STATUS_HOOK, for example to colour a tmux window.

#include <string>
#include <string_view>

namespace nuvex::cli::output {

// Reads NUVEX_STATUS_HOOK (at each call); when it holds a command, starts
// `start_status_hook` with it. Never fails.
void run_status_hook(std::string_view status);

// Runs `sh -c "<command> <status>"` (the status appended unquoted) on a
// detached thread, with standard input, output and error on the null device;
// its exit status and any failure to start are ignored. Several hooks may run
// at once and end in any order.
void start_status_hook(std::string command, std::string status);

}  // namespace nuvex::cli::output
