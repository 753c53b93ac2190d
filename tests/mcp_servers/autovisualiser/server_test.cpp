#include "mcp_servers/autovisualiser/server.hpp"

#include <gtest/gtest.h>

#include <future>
#include <string>

#include "base/regex.hpp"
#include "fakes/memory_transport.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "mcp_servers/autovisualiser/assets.hpp"
#include "mcp_servers/autovisualiser/pages.hpp"
#include "mcp_servers/common/server_identity.hpp"

namespace nuvex::mcp_servers::autovisualiser {
namespace {

using base::Json;

Json parse(std::string_view text) { return base::parse_json(text).value(); }

// The server on its own thread, talked to with raw JSON-RPC messages.
class Client {
 public:
  Client() {
    auto pair = fakes::connected_transports();
    raw_.t = std::move(pair.a);
    served_ = std::async(std::launch::async,
                         [t = std::move(pair.b)]() mutable { return mcp::serve(std::move(t), make_server()); });
  }
  ~Client() {
    raw_.t->close();
    served_.wait();
  }
  // The whole answer to one request.
  Json ask(std::string_view method, Json params = Json::object()) {
    raw_.send_json(Json{{"jsonrpc", "2.0"}, {"id", ++id_}, {"method", method}, {"params", std::move(params)}});
    return raw_.next();
  }
  Json call(std::string_view tool, Json arguments) {
    return ask("tools/call", Json{{"name", tool}, {"arguments", std::move(arguments)}});
  }

 private:
  fakes::RawEnd raw_;
  std::future<base::Result<void>> served_;
  int id_ = 0;
};

class AutovisualiserServer : public ::testing::Test {
 protected:
  fakes::SettingsRoot root_;
};

TEST_F(AutovisualiserServer, IntroducesItselfWithToolsAndResources) {
  Client client;
  Json init = client.ask("initialize", Json{{"protocolVersion", "2025-11-25"},
                                            {"capabilities", Json::object()},
                                            {"clientInfo", Json{{"name", "t"}, {"version", "1"}}}})["result"];
  EXPECT_EQ(init["serverInfo"], (Json{{"name", "nuvex-autovisualiser"}, {"version", mcp_servers::server_version()}}));
  EXPECT_EQ(init["capabilities"], parse(R"({"tools":{},"resources":{}})"));
  const std::string instructions = init["instructions"];
  EXPECT_TRUE(instructions.starts_with("This extension provides tools for automatic data visualization\n"));
  EXPECT_TRUE(instructions.ends_with(
      "\n\n## Available Tools:\n- **render_sankey**: Creates interactive Sankey diagrams from flow data\n"
      "- **render_radar**: Creates interactive radar charts for multi-dimensional data comparison\n"
      "- **render_donut**: Creates interactive donut/pie charts for categorical data (supports multiple charts)\n"
      "- **render_treemap**: Creates interactive treemap visualizations for hierarchical data\n"
      "- **render_chord**: Creates interactive chord diagrams for relationship/flow visualization\n"
      "- **render_map**: Creates interactive map visualizations with location markers\n"
      "- **render_mermaid**: Creates interactive Mermaid diagrams from Mermaid syntax\n"
      "- **show_chart**: Creates interactive line, scatter, or bar charts for data visualization\n"))
      << instructions;

  // Each tool names its page and publishes the schema of its parameters.
  Json tools = client.ask("tools/list")["result"]["tools"];
  ASSERT_EQ(tools.size(), 8u);
  for (const auto& tool : tools) {
    const std::string name = tool["name"];
    const std::string kind = name == "show_chart" ? "chart" : name.substr(std::string("render_").size());
    EXPECT_EQ(tool["_meta"], Json({{"ui", {{"resourceUri", "ui://autovisualiser/" + kind}}}})) << name;
    EXPECT_EQ(tool["inputSchema"]["type"], "object") << name;
    EXPECT_EQ(tool["inputSchema"]["required"].size(), 1u) << name;
    EXPECT_FALSE(tool.contains("outputSchema")) << name;
  }
}

// What a model reads of the parameters: types, required members,
// enumerations and the titles of the alternatives of the two unions.
TEST_F(AutovisualiserServer, SchemasDescribeTheRecords) {
  mcp::ServerDefinition def = make_server();
  const auto schema = [&](std::string_view name) {
    for (const auto& t : def.tools)
      if (t.tool.name == name) return t.tool.input_schema;
    return Json();
  };
  const auto field = [](const Json& j, std::initializer_list<const char*> keys) {
    Json out = Json::array();
    for (const auto& item : j) {
      Json picked = Json::array();
      for (const char* k : keys) picked.push_back(item.value(k, Json()));
      out.push_back(picked);
    }
    return out;
  };
  const Json chart = schema("show_chart");
  EXPECT_EQ(chart["title"], "ShowChartParams");
  EXPECT_EQ(chart["properties"]["data"],
            parse(R"({"description":"The data for the chart","$ref":"#/$defs/ChartData"})"));
  EXPECT_EQ(field(chart["$defs"]["ChartType"]["oneOf"], {"const", "description"}),
            parse(R"([["line","Line chart"],["scatter","Scatter chart"],["bar","Bar chart"]])"));
  EXPECT_EQ(field(chart["$defs"]["ChartDataValues"]["anyOf"], {"title", "type"}),
            parse(R"([["Numbers","array"],["Points","array"]])"));
  EXPECT_EQ(chart["$defs"]["ChartDataset"]["required"], parse(R"(["label","data"])"));
  EXPECT_EQ(chart["$defs"]["ChartDataset"]["properties"]["borderWidth"]["type"], parse(R"(["number","null"])"));

  const Json donut = schema("render_donut");
  EXPECT_EQ(donut["properties"]["data"]["items"], parse(R"({"$ref":"#/$defs/SingleDonutChart"})"));
  EXPECT_EQ(field(donut["$defs"]["DonutDataItem"]["anyOf"], {"title", "type"}),
            parse(R"([["Number","number"],["LabeledValue","object"]])"));
  EXPECT_EQ(field(donut["$defs"]["DonutChartType"]["oneOf"], {"const"}), parse(R"([["doughnut"],["pie"]])"));

  const Json map = schema("render_map");
  EXPECT_EQ(map["$defs"]["MapData"]["properties"]["center"]["anyOf"],
            parse(R"([{"$ref":"#/$defs/MapCenter"},{"type":"null"}])"));
  EXPECT_EQ(map["$defs"]["MapMarker"]["required"], parse(R"(["lat","lng"])"));
  EXPECT_EQ(schema("render_treemap")["$defs"]["TreemapNode"]["properties"]["children"]["items"],
            parse(R"({"$ref":"#/$defs/TreemapNode"})"));
  EXPECT_EQ(schema("render_mermaid")["required"], parse(R"(["mermaid_code"])"));
  EXPECT_FALSE(schema("render_mermaid").contains("$defs"));
}

TEST_F(AutovisualiserServer, SankeyDataAsTextAnswersWithTheSummaryTheDataAndThePage) {
  Client client;
  const std::string data = R"({"nodes":[{"name":"A"},{"name":"B"}],"links":[{"source":"A","target":"B","value":5}]})";
  Json answer = client.call("render_sankey", Json{{"data", data}});
  ASSERT_TRUE(answer.contains("result")) << answer;
  EXPECT_EQ(answer["result"], parse(R"json({
    "content": [{"type": "text", "text": "sankey diagram: 2 node(s), 1 link(s)"}],
    "structuredContent": {"nodes": [{"name": "A"}, {"name": "B"}],
                          "links": [{"source": "A", "target": "B", "value": 5.0}]},
    "isError": false,
    "_meta": {"ui": {"resourceUri": "ui://autovisualiser/sankey"}}})json"));
}

TEST_F(AutovisualiserServer, ChecksTheDataAndSummarisesIt) {
  struct Case {
    std::string tool;
    std::string arguments;
    std::string expected;  // the summary, or "-32602 " and the error message
  };
  const Case cases[] = {
      {"render_sankey",
       R"({"data":{"nodes":[{"name":"A"},{"name":"B"}],"links":[{"source":"A","target":"B","value":0}]}})",
       "-32602 link value must be positive, got 0 for 'A' \xE2\x86\x92 'B'"},
      {"render_sankey", R"({"data":{"nodes":[{"name":"A"}],"links":[{"source":"A","target":"X","value":1}]}})",
       "-32602 link target 'X' not found in nodes"},
      {"render_sankey", R"({"data":{"nodes":[{"name":"A"}],"links":[]}})", "-32602 links array must not be empty"},
      {"render_sankey", R"({"data":"{\"nodes\": oops"})",
       "-32602 failed to deserialize parameters: the 'data' parameter was a JSON-encoded string"},
      {"render_sankey", R"({})", "-32602 failed to deserialize parameters: missing field `data`"},
      {"render_radar", R"({"data":{"labels":["a","b"],"datasets":[{"label":"P","data":[1]}]}})",
       "-32602 dataset 'P' has 1 values but there are 2 labels"},
      {"render_radar", R"({"data":{"labels":["a"],"datasets":[{"label":"P","data":[1]}]}})",
       "radar chart: 1 dimension(s), 1 dataset(s)"},
      {"render_donut", R"({"data":[{"values":[60,40]}]})", "donut/pie chart: \"Untitled\""},
      {"render_donut", R"({"data":[{"values":[1]},{"values":[2]},{"values":[3],"title":"x"}]})",
       "donut/pie chart: 3 chart(s)"},
      {"render_donut", R"({"data":[{"values":[1,2],"labels":["a"]}]})",
       "-32602 labels array length (1) must match values array length (2)"},
      {"render_donut", R"({"data":{"values":[1]}})", "-32602 failed to deserialize parameters: invalid type: map"},
      {"render_donut", R"({"data":[]})", "-32602 charts array must not be empty"},
      {"render_treemap", R"({"data":{"name":"Root","children":[{"name":"leaf"}]}})",
       "-32602 node 'leaf' must have either a value or non-empty children"},
      {"render_treemap", R"({"data":{"name":"Root","children":[{"name":"a","value":1},{"name":"b","value":2}]}})",
       "treemap: \"Root\" with 2 top-level children"},
      {"render_chord", R"({"data":{"labels":["a","b","c","d"],"matrix":[[0,1,2,3],[0,1,2,3],[0,1,2,3]]}})",
       "-32602 matrix has 3 rows but there are 4 labels"},
      {"render_chord", R"({"data":{"labels":["a","b"],"matrix":[[0,1],[0]]}})",
       "-32602 matrix row 1 has 1 columns but expected 2"},
      {"render_chord", R"({"data":{"labels":["a","b"],"matrix":[[0,1],[1,0]]}})", "chord diagram: 2 entities"},
      {"render_map", R"({"data":{"markers":[{"lat":90,"lng":-180}]}})", "map: \"Interactive Map\" with 1 marker(s)"},
      {"render_map", R"({"data":{"title":"T","markers":[{"lat":1,"lng":1},{"lat":2,"lng":2},{"lat":90.5,"lng":0}]}})",
       "-32602 marker 2 has invalid latitude 90.5 (must be -90 to 90)"},
      {"render_map", R"({"data":{"markers":[{"lat":0,"lng":180.25}]}})",
       "-32602 marker 0 has invalid longitude 180.25 (must be -180 to 180)"},
      {"render_map", R"({"data":{"markers":[]}})", "-32602 markers array must not be empty"},
      {"render_mermaid", R"({"mermaid_code":""})", "mermaid diagram: diagram"},
      {"render_mermaid", R"({"mermaid_code":"  graph TD; \r\nA-->B"})", "mermaid diagram: graph TD;"},
      {"render_mermaid", R"({"mermaid_code":5})", "-32602 failed to deserialize parameters: invalid type: integer"},
      {"show_chart", R"({"data":{"type":"bar","labels":["a","b"],"datasets":[{"label":"A","data":[1,2,3]}]}})",
       "-32602 dataset 'A' has 3 values but there are 2 labels"},
      {"show_chart",
       R"({"data":{"type":"scatter","labels":["a","b"],"datasets":[{"label":"A","data":[{"x":1,"y":2}]}]}})",
       "scatter chart: \"Untitled\" with 1 dataset(s)"},
      {"show_chart",
       R"({"data":"{\"type\":\"line\",\"title\":\"Sales\",\"datasets\":[{\"label\":\"A\",\"data\":[1]}]}"})",
       "line chart: \"Sales\" with 1 dataset(s)"},
      {"show_chart", R"({"data":{"type":"line","datasets":[]}})", "-32602 datasets array must not be empty"},
  };
  Client client;
  for (const auto& c : cases) {
    Json answer = client.call(c.tool, parse(c.arguments));
    if (c.expected.starts_with("-32602 ")) {
      ASSERT_TRUE(answer.contains("error")) << c.tool << " " << c.arguments << ": " << answer;
      EXPECT_EQ(answer["error"]["code"], -32602) << c.arguments;
      const std::string message = answer["error"]["message"];
      EXPECT_TRUE(message.starts_with(c.expected.substr(7))) << c.arguments << ": " << message;
      EXPECT_FALSE(answer["error"].contains("data")) << c.arguments;
    } else {
      ASSERT_TRUE(answer.contains("result")) << c.tool << " " << c.arguments << ": " << answer;
      EXPECT_EQ(answer["result"]["content"], Json::array({Json{{"type", "text"}, {"text", c.expected}}}))
          << c.arguments;
    }
  }
}

TEST_F(AutovisualiserServer, ListsAndReadsTheEightPages) {
  Client client;
  Json listed = client.ask("resources/list")["result"]["resources"];
  const char* kinds[] = {"chart", "sankey", "radar", "donut", "treemap", "chord", "map", "mermaid"};
  ASSERT_EQ(listed.size(), std::size(kinds));
  // Library texts may hold "{{" of their own; everything else of a page may not.
  const auto placeholder = base::Regex::compile(R"(\{\{[A-Z0-9_]+\}\})").value();
  for (std::size_t i = 0; i < listed.size(); ++i) {
    const std::string uri = std::string("ui://autovisualiser/") + kinds[i];
    EXPECT_EQ(listed[i]["uri"], uri);
    EXPECT_EQ(listed[i]["mimeType"], "text/html;profile=mcp-app");
    EXPECT_EQ(listed[i]["title"], listed[i]["name"]);
    Json read = client.ask("resources/read", Json{{"uri", uri}})["result"];
    ASSERT_EQ(read["contents"].size(), 1u) << uri;
    const Json& content = read["contents"][0];
    EXPECT_EQ(content["uri"], uri);
    EXPECT_EQ(content["mimeType"], "text/html;profile=mcp-app");
    EXPECT_EQ(content["_meta"], parse(R"({"ui":{"prefersBorder":true}})"));
    std::string page = content["text"];
    EXPECT_TRUE(page.starts_with("<!DOCTYPE html>")) << uri;
    EXPECT_FALSE(placeholder.is_match(page)) << uri;
    for (const auto& asset : asset_files()) {
      if (asset.name.ends_with(".html")) continue;
      for (std::size_t at; (at = page.find(asset.text)) != std::string::npos;) page.erase(at, asset.text.size());
    }
    EXPECT_EQ(page.find("{{"), std::string::npos) << uri;
    EXPECT_NE(page.find("McpAppBridge.init({"), std::string::npos) << uri;
  }
}

TEST_F(AutovisualiserServer, PagesInlineTheirLibraries) {
  const auto library = [](std::string_view name) {
    for (const auto& a : asset_files())
      if (a.name == name) return a.text;
    return std::string_view();
  };
  const struct {
    std::string kind;
    std::vector<std::string_view> assets;
  } cases[] = {
      {"chart", {"chart.umd.min.js", "bridge.js", "base.css"}},
      {"sankey", {"d3.min.js", "d3-sankey.min.js"}},
      {"map", {"leaflet.js", "leaflet.css", "leaflet.markercluster.js"}},
      {"mermaid", {"mermaid.min.js"}},
  };
  for (const auto& c : cases) {
    auto page = get_template_html("ui://autovisualiser/" + c.kind, kDefaultMapTileUrl);
    ASSERT_TRUE(page) << c.kind;
    for (auto name : c.assets) {
      ASSERT_FALSE(library(name).empty()) << name;
      EXPECT_NE(page->find(library(name)), std::string::npos) << c.kind << " lacks " << name;
    }
  }
  EXPECT_NE(library("mermaid.min.js").find("10.9.0"), std::string_view::npos);
  EXPECT_NE(library("d3.min.js").find("v7.9.0"), std::string_view::npos);
  EXPECT_NE(library("chart.umd.min.js").find("v4.5.0"), std::string_view::npos);
}

TEST_F(AutovisualiserServer, UnknownPageAddressIsRefused) {
  auto page = get_template_html("ui://autovisualiser/pie", kDefaultMapTileUrl);
  ASSERT_FALSE(page);
  EXPECT_EQ(page.error().code, -32600);
  EXPECT_EQ(page.error().message, "Unknown resource URI: ui://autovisualiser/pie");
  EXPECT_FALSE(get_template_html("ui://autovisualiser/chart/", kDefaultMapTileUrl));

  // The served read gives the same refusal.
  Client client;
  client.ask("initialize", Json{{"protocolVersion", "2025-11-25"},
                                {"capabilities", Json::object()},
                                {"clientInfo", Json{{"name", "t"}, {"version", "1"}}}});
  const Json read = client.ask("resources/read", Json{{"uri", "ui://autovisualiser/pie"}});
  EXPECT_EQ(read["error"]["code"], -32600) << read.dump();
  EXPECT_EQ(read["error"]["message"], "Unknown resource URI: ui://autovisualiser/pie");
}

// The tile template comes from the settings and lands in a script as a JSON
// string that cannot end the script element.
TEST_F(AutovisualiserServer, MapTileTemplateIsASettingInsertedAsAString) {
  const auto tile_line = [](const std::string& page) {
    const std::size_t at = page.find("var TILE_URL = ");
    return at == std::string::npos ? std::string() : page.substr(at, page.find('\n', at) - at);
  };
  const auto read_map = [] {
    mcp::ServerDefinition def = make_server();
    mcp::ServerRequestContext ctx;
    for (auto& r : def.resources)
      if (r.resource["uri"] == "ui://autovisualiser/map")
        return r.read(ctx).value()["contents"][0]["text"].get<std::string>();
    return std::string();
  };
  EXPECT_EQ(tile_line(read_map()), R"(var TILE_URL = "https://{s}.basemaps.cartocdn.com/{style}/{z}/{x}/{y}{r}.png";)");
  testing::ScopedEnv env("NUVEX_MAP_TILE_URL", "http://tiles.test/{style}/{z}/{x}/{y}{r}.png?</script><b>\"");
  EXPECT_EQ(tile_line(read_map()),
            R"(var TILE_URL = "http://tiles.test/{style}/{z}/{x}/{y}{r}.png?\u003c/script>\u003cb>\"";)");
}

TEST_F(AutovisualiserServer, MakesItsCacheFolder) {
  make_server();
  EXPECT_TRUE(std::filesystem::is_directory(fakes::SettingsRoot::path() / "cache" / "autovisualiser"));
}

}  // namespace
}  // namespace nuvex::mcp_servers::autovisualiser
