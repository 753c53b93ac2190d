#pragma once

// Sets the user's standing permission for one tool of one enabled
// extension. To learn the extension's tools the dialog starts it in a
// short-lived agent with the configured provider; the choice goes to
// permission.yaml at once.

#include "base/error.hpp"
#include "cli/commands/configure/prompter.hpp"

namespace nuvex::cli::configure {

// Leaves behind the hidden session "Tool Permission Configuration" it
// started the extension in; the agent and the extension end with the call.
base::Result<void> configure_tool_permissions_dialog(Prompter& prompter);

}  // namespace nuvex::cli::configure
