#include "cli/commands/configure/configure_entry.hpp"

#include <unistd.h>

#include "cli/commands/configure/existing_config_menu.hpp"
#include "cli/commands/configure/first_time_setup.hpp"
#include "providers/workspace_oauth/workspace_oauth.hpp"
#include "store/config/config.hpp"
#include "term/style.hpp"
#include "term/terminal.hpp"

namespace nuvex::cli::configure {

CursorRestoreGuard::~CursorRestoreGuard() { term::write_direct(term::Stream::Out, "\x1b[?25h"); }

base::Result<void> handle_configure() {
  if (!term::is_terminal(STDIN_FILENO))
    return base::fail(
        "nuvex configure requires an interactive terminal.\n"
        "If you installed via 'curl ... | bash', run 'nuvex configure' separately after installation.");
  // Someone is at the terminal to finish a browser sign-in.
  providers::workspace_oauth::InteractiveLoginScope interactive;
  return run_configure(terminal_prompter());
}

base::Result<void> run_configure(Prompter& prompter) {
  CursorRestoreGuard cursor;
  const auto& config = config::Config::global();
  if (config.exists()) return handle_existing_config(prompter);
  return handle_first_time_setup(prompter, config);
}

}  // namespace nuvex::cli::configure
