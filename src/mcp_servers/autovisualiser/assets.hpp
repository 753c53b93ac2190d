#pragma once

// The files compiled into the visualiser: its page templates, the bridge
// script and base style sheet they share, and the pinned chart libraries
// they inline (see assets.cmake).

#include <span>
#include <string_view>

namespace nuvex::mcp_servers::autovisualiser {

struct AssetFile {
  std::string_view name;
  std::string_view text;
};

// Sorted by name.
std::span<const AssetFile> asset_files();

}  // namespace nuvex::mcp_servers::autovisualiser
