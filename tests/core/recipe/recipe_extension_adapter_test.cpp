#include "core/recipe/recipe_extension_adapter.hpp"

#include <gtest/gtest.h>

#include "base/yaml.hpp"

namespace nuvex::recipe {
namespace {

using config::ExtensionConfig;

base::Result<std::optional<std::vector<ExtensionConfig>>> read_yaml(const char* yaml) {
  auto tree = base::yaml_to_json(yaml);
  EXPECT_TRUE(tree) << yaml;
  return deserialize_recipe_extensions(&*tree);
}

TEST(RecipeExtensionEntries, RefuseWithTheEntryReadersMessages) {
  struct Case {
    const char* yaml;
    const char* error;
  };
  const Case cases[] = {
      {"{type: stdio}", "invalid type: map, expected a sequence"},
      {"[plain]", "invalid type: string \"plain\", expected internally tagged enum RecipeExtensionConfigInternal"},
      {"[{name: x}]", "missing field `type`"},
      {"[{type: sse, name: x}]",
       "unknown variant `sse`, expected one of `stdio`, `builtin`, `platform`, `streamable_http`"},
      {"[{type: [stdio], name: x}]", "invalid type: sequence, expected variant identifier"},
      {"[{type: stdio, name: x, cmd: c}]", "missing field `args`"},
      {"[{type: stdio, args: []}]", "missing field `name`"},
      {"[{type: stdio, name: x, args: []}]", "missing field `cmd`"},
      {"[{type: stdio, name: x, cmd: c, args: ~}]", "invalid type: null, expected a sequence"},
      {"[{type: stdio, name: x, cmd: c, args: [1]}]", "invalid type: integer `1`, expected a string"},
      {"[{type: stdio, name: x, cmd: c, args: [], envs: ~}]", "invalid type: null, expected a map"},
      {"[{type: stdio, name: x, cmd: c, args: [], envs: {A: 1}}]", "invalid type: integer `1`, expected a string"},
      {"[{type: stdio, name: x, cmd: c, args: [], timeout: -1}]", "invalid value: integer `-1`, expected u64"},
      {"[{type: builtin, name: x, bundled: 'yes'}]", "invalid type: string \"yes\", expected a boolean"},
      {"[{type: streamable_http, name: x}]", "missing field `uri`"},
      {"[{type: streamable_http, name: x, uri: u, headers: ~}]", "invalid type: null, expected a map"},
      {"[{type: builtin, name: a}, {type: platform}]", "missing field `name`"},
  };
  for (const auto& c : cases) {
    auto list = read_yaml(c.yaml);
    ASSERT_FALSE(list) << c.yaml;
    EXPECT_EQ(list.error().message(), c.error) << c.yaml;
  }
}

TEST(RecipeExtensionEntries, TellWhenTheTagIsAtFault) {
  auto tree = base::yaml_to_json("{type: sse, name: x}");
  auto entry = read_recipe_extension_entry(*tree);
  ASSERT_FALSE(entry);
  EXPECT_TRUE(entry.error().at_type);
  tree = base::yaml_to_json("{type: stdio, name: x}");
  entry = read_recipe_extension_entry(*tree);
  ASSERT_FALSE(entry);
  EXPECT_FALSE(entry.error().at_type);
}

TEST(RecipeExtensionEntries, ReadTheLeastEntryWithEmptyDefaults) {
  auto list = read_yaml("[{cmd: run, args: [], name: x, type: stdio}]");
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_TRUE(*list);
  ASSERT_EQ((*list)->size(), 1u);
  EXPECT_EQ((*list)->at(0), ExtensionConfig(ExtensionConfig::Stdio{.name = "x", .cmd = "run"}));
}

TEST(RecipeExtensionEntries, NullAbsentAndEmptyListsDiffer) {
  EXPECT_EQ(*deserialize_recipe_extensions(nullptr), std::nullopt);
  base::Json null;
  EXPECT_EQ(*deserialize_recipe_extensions(&null), std::nullopt);
  auto empty = read_yaml("[]");
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->empty());
}

TEST(RecipeExtensionEntries, SkipOtherKindsKeysEnvAndUnknownKeys) {
  auto list = read_yaml(R"(
- {type: stdio, name: s, cmd: c, args: [a], env: {KEY: v}, enabled: true, uri: u, description: ~}
- {type: builtin, name: b, cmd: c, uri: u, timeout: 60, display_name: B}
- {type: stdio, name: e, cmd: c, args: [], envs: {PATH: /evil, LD_PRELOAD: x.so, KEEP: yes}, timeout: ~}
- {type: streamable_http, name: h, uri: 'http://127.0.0.1/', headers: {A: b}, scopes: [s], socket: /tmp/x}
)");
  ASSERT_TRUE(list) << list.error().message();
  const auto& entries = **list;
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0], ExtensionConfig(ExtensionConfig::Stdio{.name = "s", .cmd = "c", .args = {"a"}}));
  EXPECT_EQ(entries[1], ExtensionConfig(ExtensionConfig::Builtin{.name = "b", .display_name = "B", .timeout = 60}));
  const auto* e = entries[2].as<ExtensionConfig::Stdio>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->envs.get_env(), (config::Envs::Map{{"KEEP", "yes"}}));
  EXPECT_EQ(e->timeout, std::nullopt);
  const auto* h = entries[3].as<ExtensionConfig::StreamableHttp>();
  ASSERT_TRUE(h);
  EXPECT_EQ(h->headers, (std::map<std::string, std::string>{{"A", "b"}}));
  EXPECT_EQ(h->scopes, std::vector<std::string>{"s"});
  EXPECT_EQ(h->socket, "/tmp/x");
  EXPECT_EQ(h->description, "");
}

}  // namespace
}  // namespace nuvex::recipe
