#pragma once

// The top-level command: parse the command line, record which command runs,
// and hand it to its handler.

#include <string>

#include "base/error.hpp"
#include "cli/tree/records.hpp"

namespace nuvex::cli {

// The name a run records: the command as written ("validate-extensions",
// "mcp-probe", ...), or "default_session" without one.
std::string command_name(const Cli& cli);

// The parsed command line. Help, version and usage errors are printed here
// and come back as `exit_with` errors (status 0, or 2 for errors).
base::Result<Cli> parse_command_line(int argc, char** argv);

// Records the command in the log and runs it.
base::Result<void> dispatch(const Cli& cli);

}  // namespace nuvex::cli
