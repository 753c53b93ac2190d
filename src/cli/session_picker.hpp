#pragma once

// The picker over the stored sessions that the session subcommands show
// when they are given no identifier.

#include <string>

#include "base/error.hpp"
#include "core/session/session.hpp"

namespace nuvex::cli::commands::session {

// "<updated, UTC> - <name or (no name), at most 60 characters> (<id>)".
std::string session_picker_label(const nuvex::session::Session& session);

// Lists the user and scheduled sessions and lets the user choose one.
// Errors: "No sessions found", "No session selected" (Cancel), "Invalid
// selection", or the widget's own failure.
base::Result<std::string> prompt_interactive_session_selection();

}  // namespace nuvex::cli::commands::session
