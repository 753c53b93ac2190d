#pragma once

// A settings file's text read the way a change of the user file reads it
// (implemented in config.cpp, beside that read).

#include <string_view>

#include "store/config/config.hpp"

namespace nuvex::config {

// The mapping the text holds, migrated as a change of the user file migrates
// it; an error when it is no YAML mapping.
ConfigResult<Mapping> read_settings_text(std::string_view text);

}  // namespace nuvex::config
