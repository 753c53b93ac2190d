#pragma once

// The chart data the visualiser's tools take and hand on to their pages:
// read from the tool arguments (a `data` argument may also come as a string
// of JSON text), checked, and written back as the structured content the
// page draws from.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/expected.hpp"
#include "base/json.hpp"
#include "base/record.hpp"

namespace nuvex::mcp_servers::autovisualiser {

using base::Json;
using base::Result;

struct SankeyNode {
  std::string name;
  std::optional<std::string> category;
  bool operator==(const SankeyNode&) const = default;
};
struct SankeyLink {
  std::string source;
  std::string target;
  double value = 0;
  bool operator==(const SankeyLink&) const = default;
};
struct SankeyData {
  std::vector<SankeyNode> nodes;
  std::vector<SankeyLink> links;
  bool operator==(const SankeyData&) const = default;
};

struct RadarDataset {
  std::string label;
  std::vector<double> data;
  bool operator==(const RadarDataset&) const = default;
};
struct RadarData {
  std::vector<std::string> labels;
  std::vector<RadarDataset> datasets;
  bool operator==(const RadarData&) const = default;
};

struct LabeledValue {
  std::string label;
  double value = 0;
  bool operator==(const LabeledValue&) const = default;
};
// A bare number or a labelled one.
using DonutDataItem = std::variant<double, LabeledValue>;
enum class DonutChartType { doughnut, pie };
struct SingleDonutChart {
  std::vector<DonutDataItem> values;
  std::optional<std::string> title;
  std::optional<DonutChartType> type;
  std::optional<std::vector<std::string>> labels;
  bool operator==(const SingleDonutChart&) const = default;
};

struct TreemapNode {
  std::string name;
  std::optional<double> value;
  std::optional<std::string> category;
  std::optional<std::vector<TreemapNode>> children;

  // Depth first: every node needs a value or children; the first that has
  // neither is named.
  Result<void> validate() const;
  bool operator==(const TreemapNode&) const = default;
};

struct ChordData {
  std::vector<std::string> labels;
  std::vector<std::vector<double>> matrix;
  bool operator==(const ChordData&) const = default;
};

struct MapCenter {
  double lat = 0;
  double lng = 0;
  bool operator==(const MapCenter&) const = default;
};
struct MapMarker {
  double lat = 0;
  double lng = 0;
  std::optional<std::string> name;
  std::optional<double> value;
  std::optional<std::string> description;
  std::optional<std::string> popup;
  std::optional<std::string> color;
  std::optional<std::string> label;
  std::optional<bool> use_default_icon;  // "useDefaultIcon"
  bool operator==(const MapMarker&) const = default;
};
struct MapData {
  std::vector<MapMarker> markers;
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::optional<MapCenter> center;
  std::optional<double> zoom;
  std::optional<bool> clustering;
  std::optional<double> cluster_radius;  // "clusterRadius"
  std::optional<bool> auto_fit;          // "autoFit"
  bool operator==(const MapData&) const = default;
};

enum class ChartType { line, scatter, bar };
struct ChartPoint {
  double x = 0;
  double y = 0;
  bool operator==(const ChartPoint&) const = default;
};
// Plain numbers (an empty list too) or x/y points.
using ChartDataValues = std::variant<std::vector<double>, std::vector<ChartPoint>>;
struct ChartDataset {
  std::string label;
  ChartDataValues data;
  std::optional<std::string> background_color;  // "backgroundColor"
  std::optional<std::string> border_color;      // "borderColor"
  std::optional<double> border_width;           // "borderWidth"
  std::optional<double> tension;
  std::optional<bool> fill;
  bool operator==(const ChartDataset&) const = default;
};
struct ChartData {
  ChartType type = ChartType::line;
  std::vector<ChartDataset> datasets;
  std::optional<std::vector<std::string>> labels;
  std::optional<std::string> title;
  std::optional<std::string> subtitle;
  std::optional<std::string> x_axis_label;  // "xAxisLabel"
  std::optional<std::string> y_axis_label;  // "yAxisLabel"
  bool operator==(const ChartData&) const = default;
};

Result<SankeyData> from_json(Json& v, base::Tag<SankeyData>);
Result<SankeyNode> from_json(Json& v, base::Tag<SankeyNode>);
Result<SankeyLink> from_json(Json& v, base::Tag<SankeyLink>);
Result<RadarData> from_json(Json& v, base::Tag<RadarData>);
Result<RadarDataset> from_json(Json& v, base::Tag<RadarDataset>);
Result<DonutDataItem> from_json(Json& v, base::Tag<DonutDataItem>);
Result<LabeledValue> from_json(Json& v, base::Tag<LabeledValue>);
Result<DonutChartType> from_json(Json& v, base::Tag<DonutChartType>);
Result<SingleDonutChart> from_json(Json& v, base::Tag<SingleDonutChart>);
Result<TreemapNode> from_json(Json& v, base::Tag<TreemapNode>);
Result<ChordData> from_json(Json& v, base::Tag<ChordData>);
Result<MapCenter> from_json(Json& v, base::Tag<MapCenter>);
Result<MapMarker> from_json(Json& v, base::Tag<MapMarker>);
Result<MapData> from_json(Json& v, base::Tag<MapData>);
Result<ChartType> from_json(Json& v, base::Tag<ChartType>);
Result<ChartPoint> from_json(Json& v, base::Tag<ChartPoint>);
Result<ChartDataValues> from_json(Json& v, base::Tag<ChartDataValues>);
Result<ChartDataset> from_json(Json& v, base::Tag<ChartDataset>);
Result<ChartData> from_json(Json& v, base::Tag<ChartData>);

Json to_json(const SankeyData&);
Json to_json(const SankeyNode&);
Json to_json(const SankeyLink&);
Json to_json(const RadarData&);
Json to_json(const RadarDataset&);
Json to_json(const DonutDataItem&);
Json to_json(const LabeledValue&);
Json to_json(DonutChartType);
Json to_json(const SingleDonutChart&);
Json to_json(const TreemapNode&);
Json to_json(const ChordData&);
Json to_json(const MapCenter&);
Json to_json(const MapMarker&);
Json to_json(const MapData&);
Json to_json(ChartType);
Json to_json(const ChartPoint&);
Json to_json(const ChartDataValues&);
Json to_json(const ChartDataset&);
Json to_json(const ChartData&);

// The `data` argument as a T: the value itself, or the JSON text of a string
// parsed first (one level only).
template <class T>
Result<T> lenient_data(Json& value);

// The JSON text of a `data` string could not be parsed.
base::Error unparsable_data_string(const base::Error& parse_error);

template <class T>
Result<T> lenient_data(Json& value) {
  if (value.is_string()) {
    auto parsed = base::parse_json(value.get_ref<const std::string&>());
    if (!parsed) return std::unexpected(unparsable_data_string(parsed.error()));
    value = std::move(*parsed);
  }
  return from_json(value, base::Tag<T>{});
}

}  // namespace nuvex::mcp_servers::autovisualiser
