#pragma once

// `nuvex term`: one stored session of type terminal per terminal window,
// named by AGENT_SESSION_ID, which the script of `init` exports. `log`
// records a shell command in it (shown to the user, never to the model),
// `run` sends a prompt with the commands recorded since the last answer,
// `info` prints a gauge of the session's context use for a shell prompt.

#include "base/error.hpp"
#include "cli/tree/records.hpp"

namespace nuvex::cli::term_command {

base::Result<void> handle_term_subcommand(const TermCommand& command);

}  // namespace nuvex::cli::term_command
