#pragma once

// Putting text on the desktop's clipboard through the usual command-line
// helpers: wl-copy under Wayland, else xclip under X11.

#include <string_view>

#include "base/error.hpp"

namespace nuvex::platform {

// Tries wl-copy when WAYLAND_DISPLAY is set, then xclip (clipboard
// selection) when DISPLAY is set. Fails when neither display is there, no
// helper is installed, or every helper tried failed; callers for whom the
// clipboard is a convenience ignore the error.
base::Result<void> copy_to_clipboard(std::string_view text);

}  // namespace nuvex::platform
