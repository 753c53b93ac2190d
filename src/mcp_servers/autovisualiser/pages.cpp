#include "mcp_servers/autovisualiser/pages.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

#include "base/json.hpp"
#include "mcp_servers/autovisualiser/assets.hpp"

namespace nuvex::mcp_servers::autovisualiser {

namespace {

constexpr std::array<UiResource, 8> kResources{{
    {"ui://autovisualiser/chart", "Chart", "Interactive line, bar, and scatter chart visualization"},
    {"ui://autovisualiser/sankey", "Sankey Diagram", "Flow diagram showing relationships between nodes"},
    {"ui://autovisualiser/radar", "Radar Chart", "Multi-dimensional data comparison spider chart"},
    {"ui://autovisualiser/donut", "Donut/Pie Chart", "Categorical data visualization as donut or pie chart"},
    {"ui://autovisualiser/treemap", "Treemap", "Hierarchical data visualization with proportional areas"},
    {"ui://autovisualiser/chord", "Chord Diagram", "Relationship and flow visualization between entities"},
    {"ui://autovisualiser/map", "Interactive Map", "Geographic data visualization with location markers"},
    {"ui://autovisualiser/mermaid", "Mermaid Diagram", "Diagram visualization from Mermaid syntax"},
}};

// A placeholder of a template and the embedded file that takes its place.
struct Slot {
  std::string_view placeholder;
  std::string_view asset;
};

constexpr Slot kBaseCss{"{{MCP_APP_BASE_CSS}}", "base.css"};
constexpr Slot kBridge{"{{MCP_APP_BRIDGE}}", "bridge.js"};
constexpr Slot kChartJs{"{{CHART_MIN}}", "chart.umd.min.js"};
constexpr Slot kD3{"{{D3_MIN}}", "d3.min.js"};
constexpr std::string_view kMapTilePlaceholder = "{{MAP_TILE_URL}}";

struct PageTemplate {
  std::string_view uri;
  std::string_view file;
  std::array<Slot, 5> slots;
  std::size_t slot_count;
};

constexpr std::array<PageTemplate, 8> kTemplates{{
    {"ui://autovisualiser/chart", "chart.html", {kChartJs, kBaseCss, kBridge}, 3},
    {"ui://autovisualiser/radar", "radar.html", {kChartJs, kBaseCss, kBridge}, 3},
    {"ui://autovisualiser/donut", "donut.html", {kChartJs, kBaseCss, kBridge}, 3},
    {"ui://autovisualiser/chord", "chord.html", {kD3, kBaseCss, kBridge}, 3},
    {"ui://autovisualiser/treemap", "treemap.html", {kD3, kBaseCss, kBridge}, 3},
    {"ui://autovisualiser/sankey",
     "sankey.html",
     {kD3, Slot{"{{D3_SANKY}}", "d3-sankey.min.js"}, kBaseCss, kBridge},
     4},
    {"ui://autovisualiser/map",
     "map.html",
     {Slot{"{{LEAFLET_JS}}", "leaflet.js"}, Slot{"{{LEAFLET_CSS}}", "leaflet.css"},
      Slot{"{{MARKERCLUSTER_JS}}", "leaflet.markercluster.js"}, kBaseCss, kBridge},
     5},
    {"ui://autovisualiser/mermaid", "mermaid.html", {Slot{"{{MERMAID_MIN}}", "mermaid.min.js"}, kBaseCss, kBridge}, 3},
}};

std::string_view asset(std::string_view name) {
  auto files = asset_files();
  auto found = std::ranges::lower_bound(files, name, {}, &AssetFile::name);
  return found != files.end() && found->name == name ? found->text : std::string_view();
}

// A JSON string that can stand inside a script element: "<" is escaped, so
// no "</script>" in the value ends the element.
std::string script_string(std::string_view value) {
  const std::string json = base::to_compact(base::Json(std::string(value)));
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<') out += "\\u003c";
    else out += c;
  }
  return out;
}

// Each placeholder takes its text in one pass over the template. The
// inserted texts are never scanned again; the build makes sure none of them
// holds a placeholder, so this is the same page as replacing the
// placeholders one after the other.
std::string fill(std::string_view text, std::span<const std::pair<std::string_view, std::string_view>> slots) {
  std::size_t size = text.size();
  for (const auto& [placeholder, value] : slots) size += value.size();
  std::string out;
  out.reserve(size);
  std::size_t at = 0;
  while (true) {
    const std::size_t open = text.find("{{", at);
    if (open == std::string_view::npos) break;
    const auto slot =
        std::ranges::find_if(slots, [&](const auto& s) { return text.substr(open).starts_with(s.first); });
    if (slot == slots.end()) {
      out.append(text.substr(at, open + 2 - at));
      at = open + 2;
      continue;
    }
    out.append(text.substr(at, open - at));
    out.append(slot->second);
    at = open + slot->first.size();
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace

std::span<const UiResource> ui_resources() { return kResources; }

base::Expected<std::string, mcp::ErrorData> get_template_html(std::string_view uri, std::string_view map_tile_url) {
  auto page = std::ranges::find(kTemplates, uri, &PageTemplate::uri);
  if (page == kTemplates.end())
    return std::unexpected(mcp::ErrorData{-32600, "Unknown resource URI: " + std::string(uri), std::nullopt});
  const std::string tile_url = script_string(map_tile_url);
  std::array<std::pair<std::string_view, std::string_view>, 6> slots;
  std::size_t count = 0;
  for (std::size_t i = 0; i < page->slot_count; ++i)
    slots[count++] = {page->slots[i].placeholder, asset(page->slots[i].asset)};
  slots[count++] = {kMapTilePlaceholder, tile_url};
  return fill(asset(page->file), std::span(slots.data(), count));
}

}  // namespace nuvex::mcp_servers::autovisualiser
