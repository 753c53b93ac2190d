#pragma once

// Signals around the conversation: the terminal bell, and the status lines
// printed while the session's extensions load in the background.

#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace nuvex::cli::output {

// One extension that failed to start.
struct ExtensionFailure {
  std::optional<std::string> name;
  base::Error error;
};

// Rings the bell when the NUVEX_CLI_BELL setting is true and standard output
// is a terminal.
void emit_attention_bell();

void show_loading_extensions_background();
void show_waiting_for_extensions();
void show_extensions_ready();
void show_extension_failures(const std::vector<ExtensionFailure>& failures);

}  // namespace nuvex::cli::output
