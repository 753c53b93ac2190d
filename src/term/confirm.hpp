#pragma once

#include <string_view>

#include "base/error.hpp"
#include "term/widget_io.hpp"

namespace nuvex::term {

// Asks `prompt` with "(Y/n)" or "(y/N)"; y or n answer, Enter takes the
// default, Ctrl-C cancels with `WidgetError::Interrupted`.
base::Result<bool> confirm(std::string_view prompt, bool default_yes, WidgetIo io = {});

}  // namespace nuvex::term
