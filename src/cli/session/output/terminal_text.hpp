#pragma once

// The terminal's text cleaning, under the names the terminal output code
// uses; the lower layers print through term's own.

#include "term/terminal_text.hpp"

namespace nuvex::cli::output {

using term::clean_terminal_text;
using term::sanitize_terminal_line;
using term::sanitize_terminal_title;
using term::StreamingTextCleaner;

}  // namespace nuvex::cli::output
