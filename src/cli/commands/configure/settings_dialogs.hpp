#pragma once

// The small settings dialogs of `nuvex configure`: each reads the current
// value, asks once and writes one setting of the user's configuration file.
// A cancelled prompt ends the dialog with the prompter's error and writes
// nothing; a failed write is the store's error.

#include "base/error.hpp"
#include "cli/commands/configure/prompter.hpp"
#include "provider_types/conversation/permission.hpp"

namespace nuvex::cli::configure {

// Asks for an agent mode; the first row is focused, whatever is stored.
base::Result<conversation::NuvexMode> select_nuvex_mode(Prompter& prompter);

// NUVEX_MODE.
base::Result<void> configure_nuvex_mode_dialog(Prompter& prompter);
// NUVEX_CLI_MIN_PRIORITY: 0.8, 0.2 or 0.0.
base::Result<void> configure_tool_output_dialog(Prompter& prompter);
// NUVEX_MAX_TURNS, an unsigned 32-bit number of at least 1.
base::Result<void> configure_max_turns_dialog(Prompter& prompter);
// NUVEX_TELEMETRY_ENABLED.
base::Result<void> configure_telemetry_dialog(Prompter& prompter);
// The switches of the `experiments` map.
base::Result<void> toggle_experiments_dialog(Prompter& prompter);
// NUVEX_DISABLE_KEYRING: "true" for the secrets file, empty for the keyring.
// Secrets already stored stay where they are.
base::Result<void> configure_keyring_dialog(Prompter& prompter);
// NUVEX_RECIPE_GITHUB_REPO; a blank answer removes it.
base::Result<void> configure_recipe_dialog(Prompter& prompter);

}  // namespace nuvex::cli::configure
