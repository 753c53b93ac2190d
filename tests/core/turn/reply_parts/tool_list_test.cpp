#include "core/turn/reply_parts/tool_list.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/agents/tool_visibility.hpp"

namespace nuvex::turn::reply_parts {
namespace {

mcp::Tool tool(std::string name, std::optional<const char*> meta = std::nullopt,
               std::optional<std::string> description = std::nullopt) {
  mcp::Tool t{.name = std::move(name), .description = std::move(description)};
  if (meta) t.meta = *base::parse_json(*meta);
  return t;
}

TEST(ToolVisibilityTest, DeclarationsRestrictToTheAudiencesTheyName) {
  const struct {
    std::optional<const char*> meta;
    bool model;
    bool app;
  } cases[] = {
      {std::nullopt, true, true},
      {"{}", true, true},
      {R"({"ui":"x"})", true, true},
      {R"({"ui":{}})", true, true},
      {R"({"ui":{"visibility":["app"]}})", false, true},
      {R"({"ui":{"visibility":["model"]}})", true, false},
      {R"({"ui":{"visibility":["model","app","other"]}})", true, true},
      {R"({"ui":{"visibility":[]}})", false, false},
      {R"({"ui":{"visibility":"model"}})", false, false},
      {R"({"ui":{"visibility":null}})", false, false},
      {R"({"ui":{"visibility":[1,{"model":true},"model"]}})", true, false},
      {R"({"ui":{"visibility":["Model","APP"]}})", false, false},
  };
  for (const auto& c : cases) {
    const auto t = tool("t", c.meta);
    EXPECT_EQ(agents::is_tool_visible_to_model(t), c.model) << c.meta.value_or("no _meta");
    EXPECT_EQ(agents::is_tool_visible_to_app(t), c.app) << c.meta.value_or("no _meta");
  }
}

TEST(PrepareInferenceToolsTest, DropsHiddenToolsAndSortsByBytesStably) {
  const char* app_only = R"({"ui":{"visibility":["app"]}})";
  std::vector<mcp::Tool> tools = {
      tool("b"),
      tool("\xc3\xa9t\xc3\xa9"),
      tool("a", std::nullopt, "first"),
      tool("hidden", app_only),
      tool("ab"),
      tool("B"),
      tool("a", std::nullopt, "second"),
  };
  const auto prepared = prepare_inference_tools(std::move(tools));
  std::vector<std::string> names;
  for (const auto& t : prepared) names.push_back(t.name);
  // Upper case before lower case, a prefix first, and bytes above 0x7f last.
  EXPECT_EQ(names, (std::vector<std::string>{"B", "a", "a", "ab", "b", "\xc3\xa9t\xc3\xa9"}));
  EXPECT_EQ(prepared[1].description, "first");
  EXPECT_EQ(prepared[2].description, "second");
}

TEST(EnsureUniqueToolNamesTest, NamesTheFirstRepeatedNameHiddenToolsIncluded) {
  EXPECT_TRUE(ensure_unique_tool_names({}).has_value());
  EXPECT_TRUE(ensure_unique_tool_names({tool("a"), tool("A"), tool("ab")}).has_value());

  const auto repeated = ensure_unique_tool_names({tool("x"), tool("dev__shell"), tool("y"), tool("y"), tool("x")});
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().message(), "multiple tools registered 'y'");

  const auto hidden = ensure_unique_tool_names({tool("t"), tool("t", R"({"ui":{"visibility":["app"]}})")});
  ASSERT_FALSE(hidden.has_value());
  EXPECT_EQ(hidden.error().message(), "multiple tools registered 't'");
}

}  // namespace
}  // namespace nuvex::turn::reply_parts
