#include <gtest/gtest.h>

#include "mcp_sdk/types.hpp"

namespace nuvex::mcp {
namespace {

TEST(Tool, RoundTripsInItsKeyOrder) {
  const std::string text =
      R"({"name":"read","title":"Read","description":"Reads a file","inputSchema":{"type":"object"},)"
      R"("outputSchema":{"type":"object"},"annotations":{"readOnlyHint":true},"icons":[{"src":"x.png"}],)"
      R"("_meta":{"k":1}})";
  auto tool = base::read_json_text<Tool>(text);
  ASSERT_TRUE(tool.has_value()) << tool.error().message();
  EXPECT_EQ(tool->name, "read");
  EXPECT_EQ(tool->annotations, Json::parse(R"({"readOnlyHint":true})"));
  EXPECT_EQ(base::write_compact(*tool), text);

  const Tool minimal{.name = "t"};
  EXPECT_EQ(base::write_compact(minimal), R"({"name":"t","inputSchema":{}})");
  EXPECT_EQ(base::read_json_text<Tool>(R"({"inputSchema":{},"name":"t","title":null,"other":1})"), minimal);
}

TEST(Tool, RefusesMalformedDocuments) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  for (const Case& c : {Case{R"({"inputSchema":{}})", "missing field `name`"},
                        Case{R"({"name":"t"})", "missing field `inputSchema`"},
                        Case{R"({"name":"t","inputSchema":[]})", "invalid type: sequence, expected a map"},
                        Case{R"({"name":"t","inputSchema":{},"icons":{}})", "invalid type: map, expected a sequence"}}) {
    auto r = base::read_json_text<Tool>(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().message(), c.error) << c.text;
  }
}

}  // namespace
}  // namespace nuvex::mcp
