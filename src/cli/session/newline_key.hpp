#pragma once

// The letter that, with Ctrl, puts a line break into the line being typed.

#include <optional>
#include <string_view>

namespace nuvex::cli {

// The first character of `setting`, ASCII capitals made small; "j" when the
// setting is absent or empty, names c or m (those keys already mean
// interrupt and Enter) or starts with a character outside ASCII.
char newline_key_from(std::optional<std::string_view> setting);

// The same for the NUVEX_CLI_NEWLINE_KEY setting; unreadable counts as unset.
char get_newline_key();

}  // namespace nuvex::cli
