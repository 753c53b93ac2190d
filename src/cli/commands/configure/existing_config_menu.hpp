#pragma once

// `nuvex configure` once a configuration exists: one menu choice, at most
// one submenu choice, one dialog, then the command ends. The custom-provider
// removal lives here too.

#include "base/error.hpp"
#include "cli/commands/configure/prompter.hpp"

namespace nuvex::cli::configure {

// A cancelled list ends it with the prompter's error, nothing changed.
base::Result<void> handle_existing_config(Prompter& prompter);

// Removes one custom provider's file and key secret; a failing cleanup of
// what the provider kept elsewhere (cached logins) is only logged.
base::Result<void> remove_provider(Prompter& prompter);

}  // namespace nuvex::cli::configure
