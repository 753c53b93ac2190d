#pragma once

#include <string>
#include <string_view>

namespace nuvex::base {

// A text as a debug form shows it: in double quotes, with quotes,
// backslashes and control characters escaped ("\n", "\0", "\u{1b}"), so a
// payload stays on one line and names exactly its bytes, invisible ones
// included.
std::string debug_quoted(std::string_view text);

}  // namespace nuvex::base
