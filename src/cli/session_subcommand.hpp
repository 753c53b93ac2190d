#pragma once

// `session` with a subcommand: finds the target session where one is needed
// and runs the subcommand's handler.

#include "base/error.hpp"
#include "cli/tree/records.hpp"

namespace nuvex::cli {

base::Result<void> handle_session_subcommand(const SessionCommand& command);

}  // namespace nuvex::cli
