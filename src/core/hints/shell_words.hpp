#pragma once

// Splits a command line into words the way a POSIX shell does before
// expansion: blanks separate words, single quotes keep everything up to the
// next single quote, double quotes keep everything but let "\" escape "$",
// "`", "\"", "\" and a line feed, a "\" outside quotes escapes the next
// character, "\" followed by a line feed joins lines, and a "#" that begins a
// word starts a comment up to the end of the line. Nothing is expanded.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace nuvex::hints::shell_words {

// The words of `line`; quoted empty text ('' or "") is an empty word. An
// unterminated quote or a "\" at the very end is an error.
base::Result<std::vector<std::string>> split(std::string_view line);

}  // namespace nuvex::hints::shell_words
