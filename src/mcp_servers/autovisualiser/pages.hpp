#pragma once

// The visualiser's UI resources: eight self-contained HTML pages, one per
// chart kind, assembled from their templates on every read.

#include <span>
#include <string>
#include <string_view>

#include "base/expected.hpp"
#include "mcp_sdk/types.hpp"

namespace nuvex::mcp_servers::autovisualiser {

inline constexpr std::string_view kAppMimeType = "text/html;profile=mcp-app";
// The basemap tiles the map page draws under its markers; {style} is the
// light or dark basemap, {s} a subdomain, {r} the retina suffix.
inline constexpr std::string_view kDefaultMapTileUrl = "https://{s}.basemaps.cartocdn.com/{style}/{z}/{x}/{y}{r}.png";

struct UiResource {
  std::string_view uri;
  std::string_view name;
  std::string_view description;
};

// In listing order.
std::span<const UiResource> ui_resources();

// The complete page behind `uri`; -32600 "Unknown resource URI: <uri>" for
// any other address. `map_tile_url` is the map page's tile template.
base::Expected<std::string, mcp::ErrorData> get_template_html(std::string_view uri, std::string_view map_tile_url);

}  // namespace nuvex::mcp_servers::autovisualiser
