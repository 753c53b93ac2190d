#pragma once

// The entry of `nuvex configure`, also run by a bare `nuvex` that finds no
// configuration: the first-time setup when no settings file exists, else the
// menu of configuration actions.

#include "base/error.hpp"
#include "cli/commands/configure/prompter.hpp"

namespace nuvex::cli::configure {

// Refuses to run unless standard input is a terminal, then asks through the
// terminal prompter.
base::Result<void> handle_configure();

// The setup or the menu through `prompter`, with the terminal cursor shown
// again however it ends.
base::Result<void> run_configure(Prompter& prompter);

// Shows the terminal cursor when it goes, since a prompt interrupted while
// it had hidden the cursor cannot show it again itself.
class CursorRestoreGuard {
 public:
  CursorRestoreGuard() = default;
  ~CursorRestoreGuard();
  CursorRestoreGuard(const CursorRestoreGuard&) = delete;
  CursorRestoreGuard& operator=(const CursorRestoreGuard&) = delete;
};

}  // namespace nuvex::cli::configure
