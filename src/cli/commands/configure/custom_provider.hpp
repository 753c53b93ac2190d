#pragma once

// Adding a provider of the user's own on an OpenAI-, Anthropic- or
// Ollama-compatible API: the answers become a provider file in the
// "custom_providers" folder with its key in the secret store, and the new
// provider with one of its models becomes the active one.

#include <map>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "cli/commands/configure/prompter.hpp"

namespace nuvex::cli::configure {

// Nothing is written before every question is answered; a cancelled question
// ends the dialog with its error. Once the file is written, a cancelled
// choice of the default model leaves the provider in place, not active.
// The caller shows the closing line about the saved configuration.
base::Result<void> add_provider(Prompter& prompter);

// Extra HTTP headers by name (a name given twice keeps its last value); none
// when the user wants none or names none.
base::Result<std::optional<std::map<std::string, std::string>>> collect_custom_headers(Prompter& prompter);

}  // namespace nuvex::cli::configure
