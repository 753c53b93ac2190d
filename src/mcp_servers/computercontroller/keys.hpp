#pragma once

// Key names as models write them ("return", "esc", "cmd,shift,t") turned into
// the X keysym names xdotool takes ("Return", "Escape", "ctrl+shift+t").

#include <optional>
#include <string>
#include <string_view>

namespace nuvex::mcp_servers::computercontroller {

// The keysym of one key: a common name in any case ("tab", "PageDown",
// "f5"), one letter, digit or punctuation character, or an X keysym name
// ("KP_Enter"). None for anything else, so that nothing that is not a key
// name reaches xdotool.
std::optional<std::string> x_key(std::string_view name);

// A comma-separated chord of modifiers and one or more keys, as xdotool's
// "+"-joined sequence. "cmd" and "command" mean ctrl, as the desktop's
// shortcuts for copy, paste and the like use it; "option" means alt; the
// comma key itself is "comma". None when a part is empty or not a key.
std::optional<std::string> x_chord(std::string_view keys);

}  // namespace nuvex::mcp_servers::computercontroller
