#pragma once

// The guided set-up of a first run: the usage-data question, then a working
// provider through a browser sign-up at a model gateway or through the
// provider dialog, the developer extension, and the agent mode. A failed
// login or manual configuration is reported on the terminal and removes the
// user's configuration file again, so the next run starts over.

#include "base/error.hpp"
#include "cli/commands/configure/prompter.hpp"

namespace nuvex::config {
class Config;
struct SignupOptions;
}  // namespace nuvex::config

namespace nuvex::cli::configure {

// Errors: the consent question, the banner or the choice of the way failed
// or was cancelled, or the mode question did. Everything after the choice
// reports its own failures and ends without error.
base::Result<void> handle_first_time_setup(Prompter& prompter, const config::Config& config);
// With the sign-ups' callback port and wait for the code given.
base::Result<void> handle_first_time_setup(Prompter& prompter, const config::Config& config,
                                           const config::SignupOptions& signup);

// The browser sign-ups, from the authorization code to the tested provider
// and the developer extension. An error is the login's failure; the caller
// reports it.
base::Result<void> handle_openrouter_auth(Prompter& prompter, const config::SignupOptions& signup);
base::Result<void> handle_tetrate_auth(Prompter& prompter, const config::SignupOptions& signup);

// Asks for the agent mode only while none is configured (any other failure
// to read it counts as configured).
base::Result<void> configure_first_time_nuvex_mode(Prompter& prompter, const config::Config& config);

// Explains on standard output why a manual configuration failed, in the
// words of the store's error where it is one.
void print_manual_config_error(const base::Error& error);

}  // namespace nuvex::cli::configure
