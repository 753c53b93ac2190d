#pragma once

// Readers of the command line's typed option values. Each takes the text as
// typed and returns the value, or the message the parser reports as an
// invalid value of the option.

#include <string>
#include <string_view>

#include "base/error.hpp"
#include "cli/tree/records.hpp"

namespace nuvex::cli {

// "k=v" split at the first "="; either side may be empty. Text without "="
// fails with "invalid KEY=VALUE: " and the text.
base::Result<KeyValue> parse_key_val(std::string_view text);

// A URL followed by optional words; the last readable "timeout=N" sets the
// time-out (300 otherwise). Fails only on text that is not valid UTF-8.
base::Result<StreamableHttpOptions> parse_streamable_http_extension(std::string_view text);

// Case and spaces do not matter ("Computer Controller"); anything else fails
// with "Invalid command: " and the text as typed.
base::Result<McpCommand> parse_mcp_command(std::string_view text);

// "autovisualiser", "computercontroller", "memory", "tutorial".
std::string_view mcp_command_name(McpCommand command);
// "bash", "elvish", "fish", "powershell", "nu", "zsh".
std::string_view completion_shell_name(CompletionShell shell);
// "bash", "zsh", "fish", "nu", "powershell".
std::string_view shell_name(Shell shell);

}  // namespace nuvex::cli
