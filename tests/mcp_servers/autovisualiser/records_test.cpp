#include "mcp_servers/autovisualiser/records.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace nuvex::mcp_servers::autovisualiser {
namespace {

Json parse(std::string_view text) { return base::parse_json(text).value(); }

// Reads `argument` (the JSON text of a `data` argument) as a T and writes it
// back: the compact JSON, or "error: " and the reading error.
template <class T>
std::string read_back(std::string_view argument) {
  Json value = parse(argument);
  auto read = lenient_data<T>(value);
  if (!read) return "error: " + read.error().message();
  return base::to_compact(base::to_json_value(*read));
}

struct Case {
  std::string what;
  std::function<std::string(std::string_view)> read;
  std::string argument;
  std::string expected;  // the written-back JSON, or "error: " and (the start of) the message
};

TEST(ChartRecords, ReadLenientlyAndWriteBack) {
  const auto sankey = read_back<SankeyData>;
  const auto donuts = read_back<std::vector<SingleDonutChart>>;
  const auto chart = read_back<ChartData>;
  const auto map = read_back<MapData>;
  const auto treemap = read_back<TreemapNode>;
  const std::string sankey_json =
      R"({"nodes":[{"name":"A","category":"source"},{"name":"B"}],"links":[{"source":"A","target":"B","value":5.0}]})";
  const Case cases[] = {
      {"an object", sankey, sankey_json, sankey_json},
      {"the same object as JSON text", sankey, base::to_compact(Json(sankey_json)), sankey_json},
      {"a string of JSON text holding a string is one level too deep", sankey,
       base::to_compact(Json(base::to_compact(Json(sankey_json)))), "error: invalid type: string"},
      {"a required member missing", sankey, R"({"nodes":[]})", "error: missing field `links`"},
      {"a donut chart alone is not a list", donuts, R"({"values":[1]})", "error: invalid type: map"},
      {"donut values: numbers and labelled values", donuts, R"([{"values":[5,{"label":"A","value":5}]}])",
       R"([{"values":[5.0,{"label":"A","value":5.0}]}])"},
      {"a donut value given as text", donuts, R"([{"values":["5"]}])",
       "error: data did not match any variant of untagged enum DonutDataItem"},
      {"an unknown donut type", donuts, R"([{"values":[1],"type":"ring"}])", "error: unknown variant `ring`"},
      {"empty chart data reads as numbers", chart, R"({"type":"bar","datasets":[{"label":"a","data":[]}]})",
       R"({"type":"bar","datasets":[{"label":"a","data":[]}]})"},
      {"x/y points", chart, R"({"type":"scatter","datasets":[{"label":"a","data":[{"x":1,"y":2}]}]})",
       R"({"type":"scatter","datasets":[{"label":"a","data":[{"x":1.0,"y":2.0}]}]})"},
      {"numbers and points mixed", chart, R"({"type":"line","datasets":[{"label":"a","data":[1,{"x":1,"y":2}]}]})",
       "error: data did not match any variant of untagged enum ChartDataValues"},
      {"an unknown chart type", chart, R"({"type":"area","datasets":[]})", "error: unknown variant `area`"},
      {"free-form options are dropped", chart,
       R"({"options":{"x":1},"title":"T","type":"line","datasets":[{"label":"a","data":[1],"fill":true}]})",
       R"({"type":"line","datasets":[{"label":"a","data":[1.0],"fill":true}],"title":"T"})"},
      {"a null optional member is absent and left out", map,
       R"({"markers":[{"lat":1,"lng":2,"name":null,"value":3}],"zoom":null,"autoFit":false})",
       R"({"markers":[{"lat":1.0,"lng":2.0,"value":3.0}],"autoFit":false})"},
      {"a marker's text of the wrong type", map, R"({"markers":[{"lat":1,"lng":2,"name":5}]})",
       "error: invalid type: integer `5`"},
      {"a nested treemap", treemap, R"({"name":"R","children":[{"name":"a","value":1,"category":"c"}]})",
       R"({"name":"R","children":[{"name":"a","value":1.0,"category":"c"}]})"},
  };
  for (const auto& c : cases) {
    const std::string got = c.read(c.argument);
    if (c.expected.starts_with("error: ")) EXPECT_TRUE(got.starts_with(c.expected)) << c.what << ": " << got;
    else EXPECT_EQ(got, c.expected) << c.what;
  }
}

TEST(ChartRecords, TextThatIsNotJsonNamesTheParsersComplaint) {
  Json value("{\"nodes\": [\n  oops]}");
  auto read = lenient_data<SankeyData>(value);
  ASSERT_FALSE(read);
  const std::string& message = read.error().message();
  EXPECT_TRUE(message.starts_with("the 'data' parameter was a JSON-encoded string that could not be parsed as JSON ("))
      << message;
  EXPECT_TRUE(message.ends_with("); provide 'data' as a JSON object, not a string")) << message;
  EXPECT_NE(message.find("line 2"), std::string::npos) << message;
}

TEST(ChartRecords, TreemapNodesNeedAValueOrChildren) {
  const struct {
    std::string tree;
    std::string error;  // empty when valid
  } cases[] = {
      {R"({"name":"root","value":10})", ""},
      {R"({"name":"root","value":0})", ""},
      {R"({"name":"root","children":[{"name":"leaf"}]})", "node 'leaf' must have either a value or non-empty children"},
      {R"({"name":"root","children":[]})", "node 'root' must have either a value or non-empty children"},
      // A node with a value still has its children checked, and the first
      // failure in depth-first order is the one named.
      {R"({"name":"root","value":1,"children":[{"name":"g","children":[{"name":"x"}]},{"name":"y"}]})",
       "node 'x' must have either a value or non-empty children"},
  };
  for (const auto& c : cases) {
    Json value = parse(c.tree);
    auto node = lenient_data<TreemapNode>(value);
    ASSERT_TRUE(node) << c.tree;
    auto valid = node->validate();
    EXPECT_EQ(valid ? std::string() : valid.error().message(), c.error) << c.tree;
  }
}

}  // namespace
}  // namespace nuvex::mcp_servers::autovisualiser
