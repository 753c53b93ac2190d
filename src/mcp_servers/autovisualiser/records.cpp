#include "mcp_servers/autovisualiser/records.hpp"

#include <string_view>
#include <type_traits>

#include "base/record_codec.hpp"

namespace nuvex::mcp_servers::autovisualiser {

namespace {

namespace codec = base::codec;

constexpr auto kSankeyNode = codec::record<SankeyNode>("SankeyNode", codec::required("name", &SankeyNode::name),
                                                       codec::optional("category", &SankeyNode::category));
constexpr auto kSankeyLink = codec::record<SankeyLink>("SankeyLink", codec::required("source", &SankeyLink::source),
                                                       codec::required("target", &SankeyLink::target),
                                                       codec::required("value", &SankeyLink::value));
constexpr auto kSankeyData = codec::record<SankeyData>("SankeyData", codec::required("nodes", &SankeyData::nodes),
                                                       codec::required("links", &SankeyData::links));

constexpr auto kRadarDataset = codec::record<RadarDataset>(
    "RadarDataset", codec::required("label", &RadarDataset::label), codec::required("data", &RadarDataset::data));
constexpr auto kRadarData = codec::record<RadarData>("RadarData", codec::required("labels", &RadarData::labels),
                                                     codec::required("datasets", &RadarData::datasets));

constexpr auto kLabeledValue = codec::record<LabeledValue>(
    "LabeledValue", codec::required("label", &LabeledValue::label), codec::required("value", &LabeledValue::value));
constexpr auto kDonutChartTypes =
    codec::choices<DonutChartType>({{"doughnut", DonutChartType::doughnut}, {"pie", DonutChartType::pie}});
constexpr auto kSingleDonutChart = codec::record<SingleDonutChart>(
    "SingleDonutChart", codec::required("values", &SingleDonutChart::values),
    codec::optional("title", &SingleDonutChart::title), codec::optional("type", &SingleDonutChart::type),
    codec::optional("labels", &SingleDonutChart::labels));

constexpr auto kTreemapNode = codec::record<TreemapNode>(
    "TreemapNode", codec::required("name", &TreemapNode::name), codec::optional("value", &TreemapNode::value),
    codec::optional("category", &TreemapNode::category), codec::optional("children", &TreemapNode::children));

constexpr auto kChordData = codec::record<ChordData>("ChordData", codec::required("labels", &ChordData::labels),
                                                     codec::required("matrix", &ChordData::matrix));

constexpr auto kMapCenter = codec::record<MapCenter>("MapCenter", codec::required("lat", &MapCenter::lat),
                                                     codec::required("lng", &MapCenter::lng));
constexpr auto kMapMarker = codec::record<MapMarker>(
    "MapMarker", codec::required("lat", &MapMarker::lat), codec::required("lng", &MapMarker::lng),
    codec::optional("name", &MapMarker::name), codec::optional("value", &MapMarker::value),
    codec::optional("description", &MapMarker::description), codec::optional("popup", &MapMarker::popup),
    codec::optional("color", &MapMarker::color), codec::optional("label", &MapMarker::label),
    codec::optional("useDefaultIcon", &MapMarker::use_default_icon));
constexpr auto kMapData = codec::record<MapData>(
    "MapData", codec::required("markers", &MapData::markers), codec::optional("title", &MapData::title),
    codec::optional("subtitle", &MapData::subtitle), codec::optional("center", &MapData::center),
    codec::optional("zoom", &MapData::zoom), codec::optional("clustering", &MapData::clustering),
    codec::optional("clusterRadius", &MapData::cluster_radius), codec::optional("autoFit", &MapData::auto_fit));

constexpr auto kChartTypes =
    codec::choices<ChartType>({{"line", ChartType::line}, {"scatter", ChartType::scatter}, {"bar", ChartType::bar}});
constexpr auto kChartPoint =
    codec::record<ChartPoint>("ChartPoint", codec::required("x", &ChartPoint::x), codec::required("y", &ChartPoint::y));
constexpr auto kChartDataset = codec::record<ChartDataset>(
    "ChartDataset", codec::required("label", &ChartDataset::label), codec::required("data", &ChartDataset::data),
    codec::optional("backgroundColor", &ChartDataset::background_color),
    codec::optional("borderColor", &ChartDataset::border_color),
    codec::optional("borderWidth", &ChartDataset::border_width), codec::optional("tension", &ChartDataset::tension),
    codec::optional("fill", &ChartDataset::fill));
constexpr auto kChartData = codec::record<ChartData>(
    "ChartData", codec::required("type", &ChartData::type), codec::required("datasets", &ChartData::datasets),
    codec::optional("labels", &ChartData::labels), codec::optional("title", &ChartData::title),
    codec::optional("subtitle", &ChartData::subtitle), codec::optional("xAxisLabel", &ChartData::x_axis_label),
    codec::optional("yAxisLabel", &ChartData::y_axis_label));

base::Error no_variant(std::string_view name) {
  return base::Error("data did not match any variant of untagged enum " + std::string(name));
}

}  // namespace

base::Error unparsable_data_string(const base::Error& parse_error) {
  return base::Error("the 'data' parameter was a JSON-encoded string that could not be parsed as JSON (" +
                     parse_error.message() + "); provide 'data' as a JSON object, not a string");
}

Result<void> TreemapNode::validate() const {
  const bool has_children = children && !children->empty();
  if (!value && !has_children)
    return std::unexpected(base::Error("node '" + name + "' must have either a value or non-empty children"));
  if (has_children)
    for (const auto& child : *children) NUVEX_TRY(child.validate());
  return {};
}

Result<SankeyData> from_json(Json& v, base::Tag<SankeyData>) { return codec::read(kSankeyData, v); }
Result<SankeyNode> from_json(Json& v, base::Tag<SankeyNode>) { return codec::read(kSankeyNode, v); }
Result<SankeyLink> from_json(Json& v, base::Tag<SankeyLink>) { return codec::read(kSankeyLink, v); }
Result<RadarData> from_json(Json& v, base::Tag<RadarData>) { return codec::read(kRadarData, v); }
Result<RadarDataset> from_json(Json& v, base::Tag<RadarDataset>) { return codec::read(kRadarDataset, v); }
Result<LabeledValue> from_json(Json& v, base::Tag<LabeledValue>) { return codec::read(kLabeledValue, v); }
Result<DonutChartType> from_json(Json& v, base::Tag<DonutChartType>) { return codec::read_choice(kDonutChartTypes, v); }
Result<SingleDonutChart> from_json(Json& v, base::Tag<SingleDonutChart>) { return codec::read(kSingleDonutChart, v); }
Result<TreemapNode> from_json(Json& v, base::Tag<TreemapNode>) { return codec::read(kTreemapNode, v); }
Result<ChordData> from_json(Json& v, base::Tag<ChordData>) { return codec::read(kChordData, v); }
Result<MapCenter> from_json(Json& v, base::Tag<MapCenter>) { return codec::read(kMapCenter, v); }
Result<MapMarker> from_json(Json& v, base::Tag<MapMarker>) { return codec::read(kMapMarker, v); }
Result<MapData> from_json(Json& v, base::Tag<MapData>) { return codec::read(kMapData, v); }
Result<ChartType> from_json(Json& v, base::Tag<ChartType>) { return codec::read_choice(kChartTypes, v); }
Result<ChartPoint> from_json(Json& v, base::Tag<ChartPoint>) { return codec::read(kChartPoint, v); }
Result<ChartDataset> from_json(Json& v, base::Tag<ChartDataset>) { return codec::read(kChartDataset, v); }
Result<ChartData> from_json(Json& v, base::Tag<ChartData>) { return codec::read(kChartData, v); }

// The alternatives are tried in order, each on a copy, as an untagged
// union is: whichever reads first wins, and a value neither reads is refused
// with one message for all.
Result<DonutDataItem> from_json(Json& v, base::Tag<DonutDataItem>) {
  if (v.is_number()) return DonutDataItem(v.get<double>());
  Json copy = v;
  if (auto labeled = from_json(copy, base::Tag<LabeledValue>{})) return DonutDataItem(std::move(*labeled));
  return std::unexpected(no_variant("DonutDataItem"));
}

Result<ChartDataValues> from_json(Json& v, base::Tag<ChartDataValues>) {
  if (v.is_array()) {
    Json copy = v;
    if (auto numbers = from_json(copy, base::Tag<std::vector<double>>{})) return ChartDataValues(std::move(*numbers));
    if (auto points = from_json(v, base::Tag<std::vector<ChartPoint>>{})) return ChartDataValues(std::move(*points));
  }
  return std::unexpected(no_variant("ChartDataValues"));
}

Json to_json(const SankeyData& d) { return codec::write(kSankeyData, d); }
Json to_json(const SankeyNode& d) { return codec::write(kSankeyNode, d); }
Json to_json(const SankeyLink& d) { return codec::write(kSankeyLink, d); }
Json to_json(const RadarData& d) { return codec::write(kRadarData, d); }
Json to_json(const RadarDataset& d) { return codec::write(kRadarDataset, d); }
Json to_json(const LabeledValue& d) { return codec::write(kLabeledValue, d); }
Json to_json(DonutChartType t) { return codec::write_choice(kDonutChartTypes, t); }
Json to_json(const SingleDonutChart& d) { return codec::write(kSingleDonutChart, d); }
Json to_json(const TreemapNode& d) { return codec::write(kTreemapNode, d); }
Json to_json(const ChordData& d) { return codec::write(kChordData, d); }
Json to_json(const MapCenter& d) { return codec::write(kMapCenter, d); }
Json to_json(const MapMarker& d) { return codec::write(kMapMarker, d); }
Json to_json(const MapData& d) { return codec::write(kMapData, d); }
Json to_json(ChartType t) { return codec::write_choice(kChartTypes, t); }
Json to_json(const ChartPoint& d) { return codec::write(kChartPoint, d); }
Json to_json(const ChartDataset& d) { return codec::write(kChartDataset, d); }
Json to_json(const ChartData& d) { return codec::write(kChartData, d); }

Json to_json(const DonutDataItem& item) {
  if (const double* number = std::get_if<double>(&item)) return Json(*number);
  return to_json(std::get<LabeledValue>(item));
}

// Element by element: a list converts to the union itself, so handing it to
// the generic writer would come back here.
Json to_json(const ChartDataValues& values) {
  Json out = Json::array();
  std::visit(
      [&](const auto& list) {
        for (const auto& item : list) {
          if constexpr (std::is_same_v<std::decay_t<decltype(item)>, double>) out.push_back(item);
          else out.push_back(to_json(item));
        }
      },
      values);
  return out;
}

}  // namespace nuvex::mcp_servers::autovisualiser
