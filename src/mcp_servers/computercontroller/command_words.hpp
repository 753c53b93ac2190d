#pragma once

// Splits the `computer_control` command into words as a POSIX shell does
// before expansion: blanks separate words, single quotes keep everything up to
// the next single quote, double quotes keep everything but let "\" escape "$",
// "`", "\"", "\" and a line feed, and a "\" outside quotes escapes the next
// character. Nothing is expanded, and "#" is an ordinary character, so text
// to type such as `type #42` arrives whole.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace nuvex::mcp_servers::computercontroller {

// The words of `command`; quoted empty text ('' or "") is an empty word. An
// unterminated quote or a "\" at the very end is an error.
base::Result<std::vector<std::string>> split_command_words(std::string_view command);

}  // namespace nuvex::mcp_servers::computercontroller
