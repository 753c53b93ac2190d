#pragma once

// Splits a command line into words the way a POSIX shell does before
// expansion: blanks separate words, single quotes keep everything up to the
// next single quote, double quotes keep everything but let "\" escape "$",
// "`", "\"", "\" and a line feed, a "\" outside quotes escapes the next
// character, and "\" followed by a line feed joins lines. Nothing is
// expanded.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace nuvex::base {

struct ShellWordOptions {
  // A "#" that begins a word starts a comment up to the end of the line, as
  // in a script. Off, "#" is an ordinary character, so text to type such as
  // `type #42` arrives whole.
  bool comments = false;
  // A carriage return separates words like a space, for text that came with
  // CRLF line ends.
  bool carriage_return_is_blank = false;
};

// The words of `line`; quoted empty text ('' or "") is an empty word. An
// unterminated quote or a "\" at the very end is an error.
Result<std::vector<std::string>> split_shell_words(std::string_view line, ShellWordOptions options = {});

}  // namespace nuvex::base
