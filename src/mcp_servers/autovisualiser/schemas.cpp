#include "mcp_servers/autovisualiser/schemas.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "json_schema/builder.hpp"

namespace nuvex::mcp_servers::autovisualiser::schemas {

namespace {

// One member of a record: its name, its schema and whether it is required.
struct Member {
  std::string name;
  Json schema;
  bool required = true;
};

Json described(std::string_view description, Json schema) {
  Json out = Json::object();
  out["description"] = description;
  for (auto& [key, value] : schema.items()) out[key] = std::move(value);
  return out;
}

Json typed(std::string_view type) { return Json{{"type", type}}; }
Json ref(std::string_view definition) { return Json{{"$ref", "#/$defs/" + std::string(definition)}}; }
Json array_of(Json items) { return Json{{"type", "array"}, {"items", std::move(items)}}; }

// An optional member also admits null: a typed schema gains "null" among
// its types, a reference becomes one of two alternatives.
Json nullable(Json schema) {
  if (schema.contains("type")) {
    schema["type"] = Json::array({schema["type"], "null"});
    return schema;
  }
  return Json{{"anyOf", Json::array({std::move(schema), typed("null")})}};
}

Member required(std::string name, std::string_view description, Json schema) {
  return Member{std::move(name), described(description, std::move(schema)), true};
}
Member optional(std::string name, std::string_view description, Json schema) {
  return Member{std::move(name), described(description, nullable(std::move(schema))), false};
}

Json object_schema(std::string_view description, std::initializer_list<Member> members) {
  Json properties = Json::object();
  Json required_names = Json::array();
  for (const auto& m : members) {
    properties[m.name] = m.schema;
    if (m.required) required_names.push_back(m.name);
  }
  Json out = Json::object();
  out["description"] = description;
  out["type"] = "object";
  out["properties"] = std::move(properties);
  if (!required_names.empty()) out["required"] = std::move(required_names);
  return out;
}

// The root schema of a parameters record with one required member.
Json parameters(std::string_view title, std::string_view description, Member member,
                std::vector<std::pair<std::string, Json>> definitions) {
  Json out = object_schema(description, {std::move(member)});
  Json root = Json::object();
  root["$schema"] = json_schema::kDraft202012;
  root["title"] = title;
  for (auto& [key, value] : out.items()) root[key] = std::move(value);
  if (!definitions.empty()) {
    Json defs = Json::object();
    for (auto& [name, schema] : definitions) defs[name] = std::move(schema);
    root["$defs"] = std::move(defs);
  }
  return root;
}

Json constant(std::string_view value, std::string_view description) {
  return Json{{"description", description}, {"type", "string"}, {"const", value}};
}

Json alternative(std::string_view title, std::string_view description, Json schema) {
  Json out = Json::object();
  out["title"] = title;
  out["description"] = description;
  for (auto& [key, value] : schema.items()) out[key] = std::move(value);
  return out;
}

}  // namespace

Json render_sankey() {
  return parameters(
      "RenderSankeyParams", "Parameters for render_sankey tool",
      required("data", "The data for the Sankey diagram", ref("SankeyData")),
      {{"SankeyData", object_schema("Sankey data structure",
                                    {required("nodes", "Array of nodes", array_of(ref("SankeyNode"))),
                                     required("links", "Array of links between nodes", array_of(ref("SankeyLink")))})},
       {"SankeyNode", object_schema("Sankey node structure",
                                    {required("name", "The name of the node", typed("string")),
                                     optional("category", "Optional category for the node", typed("string"))})},
       {"SankeyLink", object_schema("Sankey link structure", {required("source", "Source node name", typed("string")),
                                                              required("target", "Target node name", typed("string")),
                                                              required("value", "Flow value", typed("number"))})}});
}

Json render_radar() {
  return parameters(
      "RenderRadarParams", "Parameters for render_radar tool",
      required("data", "The data for the radar chart", ref("RadarData")),
      {{"RadarData", object_schema("Radar chart data structure",
                                   {required("labels", "Category labels", array_of(typed("string"))),
                                    required("datasets", "Datasets to compare", array_of(ref("RadarDataset")))})},
       {"RadarDataset",
        object_schema("Radar dataset structure",
                      {required("label", "Label for this dataset", typed("string")),
                       required("data", "Data values for each category", array_of(typed("number")))})}});
}

Json render_donut() {
  Json item = Json::object();
  item["description"] = "Data item for donut/pie charts - can be a number or labeled value";
  // The labelled alternative carries its title and description once, not the
  // record's description besides.
  Json labeled = object_schema("Labeled value with explicit label",
                               {required("label", "Label for this data point", typed("string")),
                                required("value", "Numeric value", typed("number"))});
  labeled.erase("description");
  item["anyOf"] = Json::array({alternative("Number", "Simple numeric value", typed("number")),
                               alternative("LabeledValue", "Labeled value with explicit label", std::move(labeled))});
  Json chart_type = Json::object();
  chart_type["description"] = "Chart type for donut/pie charts";
  chart_type["oneOf"] = Json::array(
      {constant("doughnut", "Doughnut chart (with hole in center)"), constant("pie", "Pie chart (no hole)")});
  return parameters(
      "RenderDonutParams", "Parameters for render_donut tool",
      required("data", "The chart data as an array of chart objects. Use a single-element array for one chart.",
               array_of(ref("SingleDonutChart"))),
      {{"SingleDonutChart",
        object_schema(
            "Single donut/pie chart data",
            {required("values",
                      "Array of values \xE2\x80\x94 numbers (e.g. [10, 20]) or objects (e.g. [{\"label\": \"A\", "
                      "\"value\": 10}])",
                      array_of(ref("DonutDataItem"))),
             optional("title", "Optional chart title", typed("string")),
             optional("type", "Optional chart type (doughnut or pie)", ref("DonutChartType")),
             optional("labels", "Optional labels array (used when values are just numbers)",
                      array_of(typed("string")))})},
       {"DonutDataItem", std::move(item)},
       {"DonutChartType", std::move(chart_type)}});
}

Json render_treemap() {
  return parameters(
      "RenderTreemapParams", "Parameters for render_treemap tool",
      required("data", "The hierarchical data for the treemap", ref("TreemapNode")),
      {{"TreemapNode", object_schema("Treemap node structure",
                                     {required("name", "Name of the node", typed("string")),
                                      optional("value", "Value for leaf nodes", typed("number")),
                                      optional("category", "Category for coloring", typed("string")),
                                      optional("children", "Children nodes", array_of(ref("TreemapNode")))})}});
}

Json render_chord() {
  return parameters(
      "RenderChordParams", "Parameters for render_chord tool",
      required("data", "The data for the chord diagram", ref("ChordData")),
      {{"ChordData", object_schema("Chord diagram data structure",
                                   {required("labels", "Labels for each entity", array_of(typed("string"))),
                                    required("matrix", "2D matrix of flows (matrix[i][j] = flow from i to j)",
                                             array_of(array_of(typed("number"))))})}});
}

Json render_map() {
  return parameters(
      "RenderMapParams", "Parameters for render_map tool",
      required("data", "The data for the map visualization", ref("MapData")),
      {{"MapData",
        object_schema("Map data structure",
                      {required("markers", "Array of markers", array_of(ref("MapMarker"))),
                       optional("title", "Optional title for the map", typed("string")),
                       optional("subtitle", "Optional subtitle", typed("string")),
                       optional("center", "Optional center point", ref("MapCenter")),
                       optional("zoom", "Optional initial zoom level", typed("number")),
                       optional("clustering", "Optional boolean to enable/disable clustering", typed("boolean")),
                       optional("clusterRadius", "Optional cluster radius", typed("number")),
                       optional("autoFit", "Optional boolean to auto-fit map to markers", typed("boolean"))})},
       {"MapMarker", object_schema("Map marker structure",
                                   {required("lat", "Latitude (required)", typed("number")),
                                    required("lng", "Longitude (required)", typed("number")),
                                    optional("name", "Location name", typed("string")),
                                    optional("value", "Numeric value for sizing/coloring", typed("number")),
                                    optional("description", "Description text", typed("string")),
                                    optional("popup", "Custom popup HTML", typed("string")),
                                    optional("color", "Custom marker color", typed("string")),
                                    optional("label", "Custom marker label", typed("string")),
                                    optional("useDefaultIcon", "Use default Leaflet icon", typed("boolean"))})},
       {"MapCenter", object_schema("Map center point", {required("lat", "Latitude", typed("number")),
                                                        required("lng", "Longitude", typed("number"))})}});
}

Json render_mermaid() {
  return parameters("RenderMermaidParams", "Parameters for render_mermaid tool",
                    required("mermaid_code", "The Mermaid diagram code to render", typed("string")), {});
}

Json show_chart() {
  Json chart_type = Json::object();
  chart_type["description"] = "Chart type enumeration";
  chart_type["oneOf"] =
      Json::array({constant("line", "Line chart"), constant("scatter", "Scatter chart"), constant("bar", "Bar chart")});
  Json values = Json::object();
  values["description"] = "Chart data values - can be simple numbers or x/y points";
  values["anyOf"] = Json::array(
      {alternative("Numbers", "Simple numeric values (for line/bar charts with labels)", array_of(typed("number"))),
       alternative("Points", "X/Y points (for scatter charts or line charts without labels)",
                   array_of(ref("ChartPoint")))});
  return parameters(
      "ShowChartParams", "Parameters for show_chart tool", required("data", "The data for the chart", ref("ChartData")),
      {{"ChartData", object_schema("Chart data structure",
                                   {required("type", "Chart type", ref("ChartType")),
                                    required("datasets", "Datasets to display", array_of(ref("ChartDataset"))),
                                    optional("labels", "Optional labels for x-axis (for line/bar charts)",
                                             array_of(typed("string"))),
                                    optional("title", "Optional chart title", typed("string")),
                                    optional("subtitle", "Optional subtitle", typed("string")),
                                    optional("xAxisLabel", "Optional x-axis label", typed("string")),
                                    optional("yAxisLabel", "Optional y-axis label", typed("string"))})},
       {"ChartType", std::move(chart_type)},
       {"ChartDataset",
        object_schema(
            "Chart dataset structure",
            {required("label", "Label for this dataset", typed("string")),
             required("data", "Data points - can be numbers or x/y points", ref("ChartDataValues")),
             optional("backgroundColor", "Optional background color for the dataset", typed("string")),
             optional("borderColor", "Optional border color for the dataset", typed("string")),
             optional("borderWidth", "Optional border width for the dataset", typed("number")),
             optional("tension", "Optional tension for line curves (0 = straight lines, higher = more curved)",
                      typed("number")),
             optional("fill", "Optional fill setting for area under the line", typed("boolean"))})},
       {"ChartDataValues", std::move(values)},
       {"ChartPoint",
        object_schema("Chart data point for scatter charts", {required("x", "X coordinate", typed("number")),
                                                              required("y", "Y coordinate", typed("number"))})}});
}

}  // namespace nuvex::mcp_servers::autovisualiser::schemas
