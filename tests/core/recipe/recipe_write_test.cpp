#include <gtest/gtest.h>

#include <string>

#include "core/recipe/recipe.hpp"
#include "core/recipe/recipe_read.hpp"

namespace nuvex::recipe {
namespace {

// Every key of every record, with texts a YAML writer must take care over.
const char* const kFull = R"(
version: 1.0.0
title: "'Quoted' title"
description: "tab\there, accent \u00e9, colon: yes"
instructions: |
  Line one
  prompt: nested key
    indented
prompt: "Say \"hi\"\nthen stop\n"
extensions:
  - {type: builtin, name: developer, timeout: 300, bundled: true}
  - {type: stdio, name: s, cmd: run, args: [--x], envs: {K: v}, env_keys: [T], cwd: /tmp, available_tools: [a]}
  - {type: platform, name: p, description: plat}
  - {type: streamable_http, name: h, uri: 'http://127.0.0.1:1/mcp', client_id: id, scopes: [s]}
settings: {nuvex_provider: openai, nuvex_model: m, temperature: 0.1, max_turns: 9}
activities: ['yes', '0755', '']
author: {contact: me}
parameters:
  - {key: topic, input_type: string, requirement: required, description: What}
  - {key: pick, input_type: select, requirement: user_prompt, description: One, default: a, options: [a, b]}
response:
  json_schema: {type: object, properties: {n: {type: integer}}}
sub_recipes:
  - {name: s, path: s.yaml, values: {x: '1'}, sequential_when_repeated: true, description: sub}
  - {name: t, path: t.yaml}
retry: {max_retries: 2, checks: [{type: Shell, command: 'test -f "a b"'}], on_failure: 'rm x', timeout_seconds: 5,
        on_failure_timeout_seconds: 6}
)";

TEST(RecipeWriters, WriteOnlyTheRequiredKeysOfABareRecipeInOrder) {
  auto recipe = read_recipe_text("description: d\ntitle: t\nunknown: 1\n");
  ASSERT_TRUE(recipe) << recipe.error().message();
  EXPECT_EQ(base::write_compact(*recipe), R"({"version":"1.0.0","title":"t","description":"d"})");
  // How the emitter quotes a scalar is its own choice; the keys and their order are the recipe's.
  const std::string yaml = *recipe->to_yaml();
  EXPECT_TRUE(yaml.starts_with("version: ")) << yaml;
  EXPECT_TRUE(yaml.ends_with("\ntitle: t\ndescription: d\n")) << yaml;
}

TEST(RecipeWriters, WriteEveryKeyInTableOrder) {
  auto recipe = read_recipe_text(kFull);
  ASSERT_TRUE(recipe) << recipe.error().message();
  EXPECT_EQ(
      base::write_compact(*recipe),
      R"({"version":"1.0.0","title":"'Quoted' title","description":"tab\there, accent é, colon: yes",)"
      R"("instructions":"Line one\nprompt: nested key\n  indented\n","prompt":"Say \"hi\"\nthen stop\n",)"
      R"("extensions":[{"type":"builtin","name":"developer","description":"","display_name":null,"timeout":300,)"
      R"("bundled":true},{"type":"stdio","name":"s","description":"","cmd":"run","args":["--x"],"envs":{"K":"v"},)"
      R"("env_keys":["T"],"timeout":null,"cwd":"/tmp","bundled":null,"available_tools":["a"]},{"type":"platform",)"
      R"("name":"p","description":"plat","display_name":null,"bundled":null},{"type":"streamable_http","name":"h",)"
      R"("description":"","uri":"http://127.0.0.1:1/mcp","envs":{},"env_keys":[],"headers":{},"timeout":null,)"
      R"("socket":null,"client_id":"id","scopes":["s"],"bundled":null}],)"
      R"("settings":{"nuvex_provider":"openai","nuvex_model":"m","temperature":0.1,"max_turns":9},)"
      R"("activities":["yes","0755",""],"author":{"contact":"me"},)"
      R"("parameters":[{"key":"topic","input_type":"string","requirement":"required","description":"What"},)"
      R"({"key":"pick","input_type":"select","requirement":"user_prompt","description":"One","default":"a",)"
      R"("options":["a","b"]}],"response":{"json_schema":{"type":"object","properties":{"n":{"type":"integer"}}}},)"
      R"("sub_recipes":[{"name":"s","path":"s.yaml","values":{"x":"1"},"sequential_when_repeated":true,)"
      R"("description":"sub"},{"name":"t","path":"t.yaml","values":null,"sequential_when_repeated":false}],)"
      R"("retry":{"max_retries":2,"checks":[{"type":"Shell","command":"test -f \"a b\""}],"on_failure":"rm x",)"
      R"("timeout_seconds":5,"on_failure_timeout_seconds":6}})");
}

TEST(RecipeWriters, EveryFormReadsBackToTheSameRecipe) {
  for (const char* text : {kFull, "title: t\ndescription: d\nauthor: {}\nsettings: {}\nextensions: []\n"}) {
    auto recipe = read_recipe_text(text);
    ASSERT_TRUE(recipe) << recipe.error().message();

    auto from_compact = read_recipe_json_text(base::write_compact(*recipe));
    ASSERT_TRUE(from_compact) << from_compact.error().message();
    EXPECT_EQ(*from_compact, *recipe);

    auto from_pretty = read_recipe_json_text(base::write_pretty(*recipe));
    ASSERT_TRUE(from_pretty) << from_pretty.error().message();
    EXPECT_EQ(*from_pretty, *recipe);

    auto from_value = read_recipe_json_value(to_json(*recipe));
    ASSERT_TRUE(from_value) << from_value.error().message();
    EXPECT_EQ(*from_value, *recipe);

    auto yaml = recipe->to_yaml();
    ASSERT_TRUE(yaml);
    auto from_yaml = read_recipe_text(*yaml);
    ASSERT_TRUE(from_yaml) << from_yaml.error().message() << "\n" << *yaml;
    EXPECT_EQ(*from_yaml, *recipe) << *yaml;
  }
}

TEST(RecipeDisplay, NamesAreWrittenAsInARecipe) {
  EXPECT_EQ(to_string(RecipeParameterRequirement::UserPrompt), "user_prompt");
  EXPECT_EQ(to_string(RecipeParameterInputType::Select), "select");
}

}  // namespace
}  // namespace nuvex::recipe
