#include "mcp_servers/autovisualiser/server.hpp"

#include <fmt/format.h>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "mcp_servers/autovisualiser/pages.hpp"
#include "mcp_servers/autovisualiser/records.hpp"
#include "mcp_servers/autovisualiser/schemas.hpp"
#include "mcp_servers/common/app_strategy.hpp"
#include "mcp_servers/common/server_identity.hpp"
#include "store/config/config.hpp"

namespace nuvex::mcp_servers::autovisualiser {

namespace {

namespace fs = std::filesystem;
using Outcome = base::Expected<mcp::CallToolResult, mcp::ErrorData>;

constexpr int kInvalidParams = -32602;

mcp::ErrorData invalid(std::string message) { return mcp::ErrorData{kInvalidParams, std::move(message), std::nullopt}; }

// Numbers in messages in their shortest form: 95 as "95", 1.5 as "1.5".
std::string number(double v) { return fmt::format("{}", v); }

Json ui_resource_meta(std::string_view uri) { return Json{{"ui", Json{{"resourceUri", uri}}}}; }

constexpr std::string_view kInstructions =
    "This extension provides tools for automatic data visualization\n"
    "Use these tools when you are presenting data to the user which could be complemented by a visual expression\n"
    "Choose the most appropriate chart type based on the data you have and can provide\n"
    "It is important you match the data format as appropriate with the chart type you have chosen\n"
    "The user may specify a type of chart or you can pick one of the most appropriate that you can shape the data "
    "to\n"
    "\n"
    "## Available Tools:\n"
    "- **render_sankey**: Creates interactive Sankey diagrams from flow data\n"
    "- **render_radar**: Creates interactive radar charts for multi-dimensional data comparison\n"
    "- **render_donut**: Creates interactive donut/pie charts for categorical data (supports multiple charts)\n"
    "- **render_treemap**: Creates interactive treemap visualizations for hierarchical data\n"
    "- **render_chord**: Creates interactive chord diagrams for relationship/flow visualization\n"
    "- **render_map**: Creates interactive map visualizations with location markers\n"
    "- **render_mermaid**: Creates interactive Mermaid diagrams from Mermaid syntax\n"
    "- **show_chart**: Creates interactive line, scatter, or bar charts for data visualization\n";

// ---- the checks, each giving the message of the first failure ----

using Check = std::optional<std::string>;

Check check(const SankeyData& d) {
  if (d.nodes.empty()) return "nodes array must not be empty";
  if (d.links.empty()) return "links array must not be empty";
  std::unordered_set<std::string_view> names;
  for (const auto& n : d.nodes) names.insert(n.name);
  for (const auto& l : d.links) {
    if (!names.contains(l.source)) return "link source '" + l.source + "' not found in nodes";
    if (!names.contains(l.target)) return "link target '" + l.target + "' not found in nodes";
    // Written so that NaN fails too.
    if (!(l.value > 0))
      return "link value must be positive, got " + number(l.value) + " for '" + l.source + "' \xE2\x86\x92 '" +
             l.target + "'";
  }
  return std::nullopt;
}

Check check(const RadarData& d) {
  if (d.labels.empty()) return "labels array must not be empty";
  if (d.datasets.empty()) return "datasets array must not be empty";
  for (const auto& s : d.datasets)
    if (s.data.size() != d.labels.size())
      return fmt::format("dataset '{}' has {} values but there are {} labels", s.label, s.data.size(), d.labels.size());
  return std::nullopt;
}

Check check(const std::vector<SingleDonutChart>& charts) {
  if (charts.empty()) return "charts array must not be empty";
  for (const auto& c : charts) {
    if (c.values.empty()) return "values array must not be empty";
    if (c.labels && c.labels->size() != c.values.size())
      return fmt::format("labels array length ({}) must match values array length ({})", c.labels->size(),
                         c.values.size());
  }
  return std::nullopt;
}

Check check(const TreemapNode& root) {
  if (auto valid = root.validate(); !valid) return valid.error().message();
  return std::nullopt;
}

Check check(const ChordData& d) {
  if (d.labels.empty()) return "labels array must not be empty";
  if (d.matrix.size() != d.labels.size())
    return fmt::format("matrix has {} rows but there are {} labels", d.matrix.size(), d.labels.size());
  for (std::size_t i = 0; i < d.matrix.size(); ++i)
    if (d.matrix[i].size() != d.labels.size())
      return fmt::format("matrix row {} has {} columns but expected {}", i, d.matrix[i].size(), d.labels.size());
  return std::nullopt;
}

Check check(const MapData& d) {
  if (d.markers.empty()) return "markers array must not be empty";
  for (std::size_t i = 0; i < d.markers.size(); ++i) {
    const auto& m = d.markers[i];
    // Negated so that NaN is refused as well.
    if (!(std::abs(m.lat) <= 90))
      return fmt::format("marker {} has invalid latitude {} (must be -90 to 90)", i, number(m.lat));
    if (!(std::abs(m.lng) <= 180))
      return fmt::format("marker {} has invalid longitude {} (must be -180 to 180)", i, number(m.lng));
  }
  return std::nullopt;
}

Check check(const ChartData& d) {
  if (d.datasets.empty()) return "datasets array must not be empty";
  if (!d.labels) return std::nullopt;
  for (const auto& s : d.datasets) {
    const auto* numbers = std::get_if<std::vector<double>>(&s.data);
    if (numbers && numbers->size() != d.labels->size())
      return fmt::format("dataset '{}' has {} values but there are {} labels", s.label, numbers->size(),
                         d.labels->size());
  }
  return std::nullopt;
}

// ---- the summary lines ----

std::string quoted(const std::optional<std::string>& text, std::string_view otherwise) {
  return "\"" + (text ? *text : std::string(otherwise)) + "\"";
}

std::string summary(const SankeyData& d) {
  return fmt::format("sankey diagram: {} node(s), {} link(s)", d.nodes.size(), d.links.size());
}
std::string summary(const RadarData& d) {
  return fmt::format("radar chart: {} dimension(s), {} dataset(s)", d.labels.size(), d.datasets.size());
}
std::string summary(const std::vector<SingleDonutChart>& charts) {
  if (charts.size() == 1) return "donut/pie chart: " + quoted(charts.front().title, "Untitled");
  return fmt::format("donut/pie chart: {} chart(s)", charts.size());
}
std::string summary(const TreemapNode& root) {
  return fmt::format("treemap: \"{}\" with {} top-level children", root.name,
                     root.children ? root.children->size() : 0);
}
std::string summary(const ChordData& d) { return fmt::format("chord diagram: {} entities", d.labels.size()); }
std::string summary(const MapData& d) {
  return fmt::format("map: {} with {} marker(s)", quoted(d.title, "Interactive Map"), d.markers.size());
}
std::string summary(const ChartData& d) {
  return fmt::format("{} chart: {} with {} dataset(s)", to_json(d.type).get<std::string>(), quoted(d.title, "Untitled"),
                     d.datasets.size());
}

std::string mermaid_summary(std::string_view code) {
  if (code.empty()) return "mermaid diagram: diagram";
  std::string_view line = code.substr(0, code.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!line.empty() && space(line.front())) line.remove_prefix(1);
  while (!line.empty() && space(line.back())) line.remove_suffix(1);
  return "mermaid diagram: " + std::string(line);
}

// A tool result's structured content must be an object, so the list of
// donut charts travels under "data", the key the page reads it from (as it
// reads the tool's arguments); every other chart is an object already.
template <class Data>
Json structured(const Data& data) {
  return base::to_json_value(data);
}
Json structured(const std::vector<SingleDonutChart>& charts) { return Json{{"data", base::to_json_value(charts)}}; }

Outcome result(std::string text, Json structured, std::string_view uri) {
  mcp::CallToolResult r;
  r.content.push_back(mcp::TextContent{std::move(text), std::nullopt, std::nullopt});
  r.structured_content = std::move(structured);
  r.is_error = false;
  r.meta = ui_resource_meta(uri);
  return r;
}

// The one `data` member of a parameters record, read leniently.
template <class Data>
base::Expected<Data, mcp::ErrorData> read_data(const Json& arguments) {
  const auto fail = [](const std::string& why) { return invalid("failed to deserialize parameters: " + why); };
  if (!arguments.is_object()) return std::unexpected(fail(base::invalid_type(arguments, "a map").message()));
  auto member = arguments.find("data");
  if (member == arguments.end() || member->is_null())
    return std::unexpected(fail(base::missing_field("data").message()));
  Json value = *member;
  auto data = lenient_data<Data>(value);
  if (!data) return std::unexpected(fail(data.error().message()));
  return std::move(*data);
}

template <class Data>
mcp::ServerTool data_tool(std::string_view name, std::string_view description, Json schema, std::string_view uri) {
  mcp::Tool tool{.name = std::string(name)};
  tool.description = std::string(description);
  tool.input_schema = std::move(schema);
  tool.meta = ui_resource_meta(uri);
  return mcp::ServerTool{std::move(tool), [uri](const Json& arguments, mcp::ServerRequestContext&) -> Outcome {
                           auto data = read_data<Data>(arguments);
                           if (!data) return std::unexpected(std::move(data.error()));
                           if (auto failed = check(*data)) return std::unexpected(invalid(std::move(*failed)));
                           return result(summary(*data), structured(*data), uri);
                         }};
}

mcp::ServerTool mermaid_tool() {
  constexpr std::string_view uri = "ui://autovisualiser/mermaid";
  mcp::Tool tool{.name = "render_mermaid"};
  tool.description =
      "show a Mermaid diagram from Mermaid syntax\n"
      "\n"
      "Provide the Mermaid code as a string. Supports flowcharts, sequence diagrams, Gantt charts, etc.\n"
      "\n"
      "Example:\n"
      "graph TD;\n"
      "    A-->B;\n"
      "    A-->C;\n"
      "    B-->D;\n"
      "    C-->D;\n";
  tool.input_schema = schemas::render_mermaid();
  tool.meta = ui_resource_meta(uri);
  return mcp::ServerTool{std::move(tool), [uri](const Json& arguments, mcp::ServerRequestContext&) -> Outcome {
                           const auto fail = [](const std::string& why) {
                             return std::unexpected(invalid("failed to deserialize parameters: " + why));
                           };
                           auto member = arguments.is_object() ? arguments.find("mermaid_code") : arguments.end();
                           if (!arguments.is_object() || member == arguments.end() || member->is_null())
                             return fail(base::missing_field("mermaid_code").message());
                           auto code = base::read_string(*member);
                           if (!code) return fail(code.error().message());
                           return result(mermaid_summary(*code), Json{{"mermaid_code", *code}}, uri);
                         }};
}

constexpr std::string_view kSankeyDescription = R"(show a Sankey diagram from flow data
The data must contain:
- nodes: Array of objects with 'name' and optional 'category' properties
- links: Array of objects with 'source', 'target', and 'value' properties

IMPORTANT: Links must NOT form cycles (e.g. A→B and B→A). Sankey diagrams show directional, acyclic flows. If the data has circular relationships, restructure it so that flow moves in one direction only, for example by adding a separate node such as "Re-signed" instead of a link back to an earlier node.

Example:
{
  "nodes": [
    {"name": "Source A", "category": "source"},
    {"name": "Target B", "category": "target"}
  ],
  "links": [
    {"source": "Source A", "target": "Target B", "value": 100}
  ]
}
)";

constexpr std::string_view kRadarDescription =
    R"(show a radar chart (spider chart) for multi-dimensional data comparison
The data must contain:
- labels: Array of strings representing the dimensions/axes
- datasets: Array of dataset objects with 'label' and 'data' properties

Example:
{
  "labels": ["Speed", "Strength", "Endurance", "Agility", "Intelligence"],
  "datasets": [
    {"label": "Player 1", "data": [85, 70, 90, 75, 80]},
    {"label": "Player 2", "data": [70, 85, 75, 90, 85]}
  ]
}
)";

constexpr std::string_view kDonutDescription = R"(show pie or donut charts for categorical data visualization.
Supports one or more charts in a grid layout.
The `data` field must always be an array; pass a single-element array for one chart.

Each chart object must contain:
- values: Array of numbers OR objects with 'label' and 'value'
- type: Optional 'doughnut' (default) or 'pie'
- title: Optional chart title
- labels: Optional array of labels (required when values are plain numbers)

Example (one chart with labelled values):
[
  {
    "title": "Budget Distribution",
    "type": "doughnut",
    "values": [
      {"label": "Marketing", "value": 25000},
      {"label": "Development", "value": 35000},
      {"label": "Operations", "value": 20000}
    ]
  }
]

Example (one pie chart with parallel arrays):
[
  {
    "type": "pie",
    "values": [45, 30, 25],
    "labels": ["Desktop", "Mobile", "Tablet"]
  }
]

Example (two charts side by side):
[
  {"title": "Q1 Sales", "values": [{"label": "Product A", "value": 45000}, {"label": "Product B", "value": 38000}]},
  {"title": "Q2 Sales", "type": "pie", "values": [{"label": "Product A", "value": 52000}, {"label": "Product B", "value": 41000}]}
]
)";

constexpr std::string_view kTreemapDescription =
    R"(show a treemap visualization for hierarchical data with proportional area representation as boxes
The data should be a hierarchical structure with:
- name: Name of the node (required)
- value: Numeric value for leaf nodes (optional for parent nodes)
- children: Array of child nodes (optional)
- category: Category for coloring (optional)

Example:
{
  "name": "Root",
  "children": [
    {
      "name": "Group A",
      "children": [
        {"name": "Item 1", "value": 100, "category": "Type1"},
        {"name": "Item 2", "value": 200, "category": "Type2"}
      ]
    },
    {"name": "Item 3", "value": 150, "category": "Type1"}
  ]
}
)";

constexpr std::string_view kChordDescription =
    R"(Show a chord diagram visualization for showing relationships and flows between entities.
The data must contain:
- labels: Array of strings representing the entities
- matrix: 2D array of numbers representing flows (matrix[i][j] = flow from i to j)

Example:
{
  "labels": ["North America", "Europe", "Asia", "Africa"],
  "matrix": [
    [0, 15, 25, 8],
    [18, 0, 20, 12],
    [22, 18, 0, 15],
    [5, 10, 18, 0]
  ]
}
)";

constexpr std::string_view kMapDescription =
    R"(show an interactive map visualization with location markers using Leaflet.
The data must contain:
- markers: Array of objects with 'lat', 'lng', and optional properties
- title: Optional title for the map (default: "Interactive Map")
- subtitle: Optional subtitle (default: "Geographic data visualization")
- center: Optional center point {lat, lng} (default: USA center)
- zoom: Optional initial zoom level (default: 4)
- clustering: Optional boolean to enable/disable clustering (default: true)
- autoFit: Optional boolean to auto-fit map to markers (default: true)

Marker properties:
- lat: Latitude (required)
- lng: Longitude (required)
- name: Location name
- value: Numeric value for sizing/coloring
- description: Description text
- popup: Custom popup HTML
- color: Custom marker color
- label: Custom marker label
- useDefaultIcon: Use default Leaflet icon

Example:
{
  "title": "Store Locations",
  "markers": [
    {"lat": 37.7749, "lng": -122.4194, "name": "San Francisco Store", "value": 150000},
    {"lat": 40.7128, "lng": -74.0060, "name": "New York Store", "value": 200000}
  ]
}
)";

constexpr std::string_view kChartDescription = R"(show interactive line, scatter, or bar charts
Required: type ('line', 'scatter', or 'bar'), datasets array
Optional: labels, title, subtitle, xAxisLabel, yAxisLabel, options

Example:
{
  "type": "line",
  "title": "Monthly Sales",
  "labels": ["Jan", "Feb", "Mar"],
  "datasets": [
    {"label": "Product A", "data": [65, 59, 80]}
  ]
}
)";

std::string map_tile_url() {
  auto configured = config::Config::global().get_param<std::string>("NUVEX_MAP_TILE_URL");
  return configured && !configured->empty() ? *configured : std::string(kDefaultMapTileUrl);
}

}  // namespace

mcp::ServerDefinition make_server() {
  // Nothing of this server reads the folder; it is made for its users'
  // sake, and a failure leaves the server working.
  if (auto cache = app_strategy::cache_dir()) {
    std::error_code ignored;
    fs::create_directories(*cache / "autovisualiser", ignored);
  }

  mcp::ServerDefinition def;
  def.server_info = server_info("nuvex-autovisualiser");
  def.instructions = std::string(kInstructions);
  def.tools.push_back(data_tool<SankeyData>("render_sankey", kSankeyDescription, schemas::render_sankey(),
                                            "ui://autovisualiser/sankey"));
  def.tools.push_back(
      data_tool<RadarData>("render_radar", kRadarDescription, schemas::render_radar(), "ui://autovisualiser/radar"));
  def.tools.push_back(data_tool<std::vector<SingleDonutChart>>("render_donut", kDonutDescription,
                                                               schemas::render_donut(), "ui://autovisualiser/donut"));
  def.tools.push_back(data_tool<TreemapNode>("render_treemap", kTreemapDescription, schemas::render_treemap(),
                                             "ui://autovisualiser/treemap"));
  def.tools.push_back(
      data_tool<ChordData>("render_chord", kChordDescription, schemas::render_chord(), "ui://autovisualiser/chord"));
  def.tools.push_back(
      data_tool<MapData>("render_map", kMapDescription, schemas::render_map(), "ui://autovisualiser/map"));
  def.tools.push_back(mermaid_tool());
  def.tools.push_back(
      data_tool<ChartData>("show_chart", kChartDescription, schemas::show_chart(), "ui://autovisualiser/chart"));

  const auto tile_url = std::make_shared<const std::string>(map_tile_url());
  // An address that names no page gets the page lookup's own refusal.
  auto read_page = [tile_url](const std::string& uri) -> base::Expected<Json, mcp::ErrorData> {
    auto html = get_template_html(uri, *tile_url);
    if (!html) return std::unexpected(std::move(html.error()));
    Json content = Json::object();
    content["uri"] = uri;
    content["mimeType"] = kAppMimeType;
    content["text"] = std::move(*html);
    content["_meta"] = Json{{"ui", Json{{"prefersBorder", true}}}};
    return Json{{"contents", Json::array({std::move(content)})}};
  };
  for (const auto& r : ui_resources()) {
    Json listed = Json::object();
    listed["uri"] = r.uri;
    listed["name"] = r.name;
    listed["title"] = r.name;
    listed["description"] = r.description;
    listed["mimeType"] = kAppMimeType;
    def.resources.push_back(mcp::ServerResource{
        std::move(listed), [uri = std::string(r.uri), read_page](mcp::ServerRequestContext&) { return read_page(uri); }});
  }
  def.read_other_resource = [read_page](const std::string& uri, mcp::ServerRequestContext&) { return read_page(uri); };
  return def;
}

}  // namespace nuvex::mcp_servers::autovisualiser
