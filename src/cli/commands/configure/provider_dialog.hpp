#pragma once

// Choosing and setting up the model provider: the provider, its settings and
// secrets, the model (and a thinking effort for reasoning models), then one
// real request; only a provider that answers it becomes the active one.
// Also the small routines the other configuration dialogs share: asking for
// one setting, an OAuth login for a setting, storing a secret with a visible
// failure, and the closing line naming the saved file.
//
// Results: an error (a widget failed or was cancelled, or the store failed
// where going on makes no sense), `true` (saved), or `false` (not saved; the
// reason has been shown).

#include <string_view>

#include "base/error.hpp"
#include "cli/commands/configure/prompter.hpp"

namespace nuvex::config {
class Config;
}  // namespace nuvex::config

namespace nuvex::provider_types {
struct ConfigKey;
}  // namespace nuvex::provider_types

namespace nuvex::cli::configure {

// Settings already entered stay stored when a later step fails; the active
// provider changes only after the test request passed.
base::Result<bool> configure_provider_dialog(Prompter& prompter);

// One setting of a provider. `false`: a secret could not be stored and the
// dialog should stop. An empty masked answer keeps what is stored.
base::Result<bool> configure_single_key(Prompter& prompter, const config::Config& config,
                                        std::string_view provider_name, std::string_view display_name,
                                        const provider_types::ConfigKey& key);

// Runs the provider's own login for the setting `key_name`.
base::Result<void> handle_oauth_configuration(Prompter& prompter, std::string_view provider_name,
                                              std::string_view key_name);

// `true` when stored (in the keyring, or in the secrets file when the keyring
// failed over to it); `false` after showing why not. The value is never shown.
base::Result<bool> try_store_secret(Prompter& prompter, const config::Config& config, std::string_view key,
                                    std::string_view value);

// The closing line "Configuration saved successfully to <config.yaml>".
base::Result<void> print_config_file_saved(Prompter& prompter);

}  // namespace nuvex::cli::configure
