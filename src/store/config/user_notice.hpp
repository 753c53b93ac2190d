#pragma once

// A word to the person at the terminal about their settings, on standard
// error. A settings file that does not parse, or a setting that holds no
// valid value, is read again and again: one line about it per process is
// enough.

#include <string_view>

namespace nuvex::config {

// Writes `line` and a line break to standard error.
void tell_user(std::string_view line);
// The same, the first time this process passes `key`; later calls with the
// same key write nothing.
void tell_user_once(std::string_view key, std::string_view line);

}  // namespace nuvex::config
