#pragma once

// The dialogs that edit the `extensions` map of the user's configuration
// file: adding one extension (built in, a local command over stdio, or a
// remote server over streamable HTTP), switching configured ones on and off,
// and removing disabled ones. Every entry added is enabled at once.
//
// Values that grant access never enter the configuration file: environment
// variable values of a command-line extension and header values of a remote
// one are stored as secrets, and the entry names them (`env_keys`, headers
// written as "${NAME}"), to be filled in when the extension is started.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/commands/configure/prompter.hpp"

namespace nuvex::cli::configure {

base::Result<void> configure_extensions_dialog(Prompter& prompter);
base::Result<void> toggle_extensions_dialog(Prompter& prompter);
// Only disabled extensions can be removed; their stored tool permissions go
// with them.
base::Result<void> remove_extension_dialog(Prompter& prompter);

// A name no configured extension key has, as typed.
base::Result<std::string> prompt_extension_name(Prompter& prompter, std::string_view placeholder);
// Seconds; 0 is allowed.
base::Result<std::uint64_t> prompt_extension_timeout(Prompter& prompter);
base::Result<std::string> prompt_extension_description(Prompter& prompter);

// The secret holding the value of header `header` of the remote extension
// `name`: the extension's key and the header name joined by "_", upper-cased,
// every other character "_" (and "_" in front of a leading digit, which a
// "${NAME}" reference could not name).
std::string header_secret_name(std::string_view name, std::string_view header);

}  // namespace nuvex::cli::configure
