#pragma once

// References to variables in an extension's configuration texts: ${NAME}
// (blanks allowed inside the braces) and $NAME.

#include <map>
#include <string>
#include <string_view>

namespace nuvex::config {

// One pass from left to right: each reference whose name `vars` holds
// (exactly, case counts) becomes its value, every other one stays as
// written. Values are inserted as they are, never scanned for references
// themselves, and a name is taken as long as it goes, so $FOOBAR is never
// read as $FOO followed by "BAR". Values come only from `vars`, never from
// the process environment, and a dollar sign has no escape.
std::string substitute_env_vars(std::string_view text, const std::map<std::string, std::string>& vars);

}  // namespace nuvex::config
