#include "core/recipe/value_deserializer.hpp"

#include <gtest/gtest.h>

#include <string>

#include "base/yaml_tree.hpp"

namespace nuvex::recipe {
namespace {

base::Expected<Recipe, RecipeValueFailure> read(const std::string& text) {
  auto tree = base::read_yaml_tree(text);
  EXPECT_TRUE(tree) << text;
  if (!tree) return std::unexpected(RecipeValueFailure{{}, tree.error().message()});
  return read_recipe_value(*tree);
}

const std::string kHead = "title: t\ndescription: d\n";

TEST(RecipeValueReader, RefusesAtThePathOfTheInnermostValue) {
  struct Case {
    std::string text;
    const char* path;
    const char* message;
  };
  const Case cases[] = {
      {"", ".", "missing field `title`"},
      {"- a\n", ".", "invalid type: sequence, expected struct Recipe"},
      {"title: t\n", ".", "missing field `description`"},
      {kHead + "title: u\n", ".", "duplicate field `title`"},
      {kHead + "? [a]\n: 1\n", ".", "invalid type: sequence, expected field identifier"},
      {kHead + "settings:\n  ? {a: 1}\n  : 1\n", "settings", "invalid type: map, expected field identifier"},
      {kHead + "settings:\n  max_turns: '5'\n", "settings.max_turns", "invalid type: string \"5\", expected usize"},
      {kHead + "settings:\n  max_turns: -1\n", "settings.max_turns", "invalid value: integer `-1`, expected usize"},
      {kHead + "settings:\n  max_turns: 1.5\n", "settings.max_turns",
       "invalid type: floating point `1.5`, expected usize"},
      {kHead + "settings:\n  temperature: '0.5'\n", "settings.temperature",
       "invalid type: string \"0.5\", expected f32"},
      {kHead + "settings: 3\n", "settings", "invalid type: integer `3`, expected struct Settings"},
      {kHead + "parameters:\n  - ~\n", "parameters[0]", "missing field `key`"},
      {kHead + "parameters:\n  - {key: a, input_type: string, requirement: required, description: x}\n  - {}\n"
               "  - {input_type: string}\n",
       "parameters[1]", "missing field `key`"},
      {kHead + "parameters:\n  - {key: a, input_type: 5, requirement: required, description: x}\n",
       "parameters[0].input_type", "invalid type: integer `5`, expected a Value::Tagged enum"},
      {kHead + "parameters:\n  - {key: a, input_type: String, requirement: required, description: x}\n",
       "parameters[0].input_type",
       "unknown variant `String`, expected one of `string`, `number`, `boolean`, `date`, `file`, `select`"},
      {kHead + "activities: [a, [b]]\n", "activities[1]", "invalid type: sequence, expected a string"},
      {kHead + "activities: a\n", "activities", "invalid type: string \"a\", expected a sequence"},
      {kHead + "extensions:\n  - {type: builtin, name: 5}\n", "extensions[0]",
       "invalid type: integer `5`, expected a string"},
      {kHead + "extensions:\n  - {type: builtin, name: x}\n  - {type: sse, name: x}\n", "extensions[1].type",
       "unknown variant `sse`, expected one of `stdio`, `builtin`, `platform`, `streamable_http`"},
      {kHead + "extensions:\n  - {type: stdio, name: x, cmd: c, args: ~}\n", "extensions[0]",
       "invalid type: unit value, expected a sequence"},
      {kHead + "extensions:\n  - plain\n", "extensions[0]",
       "invalid type: string \"plain\", expected internally tagged enum RecipeExtensionConfigInternal"},
      {kHead + "retry:\n  max_retries: 2\n", "retry", "missing field `checks`"},
      {kHead + "retry:\n  max_retries: -2\n  checks: []\n", "retry.max_retries",
       "invalid value: integer `-2`, expected u32"},
      {kHead + "retry:\n  max_retries: 2\n  checks:\n    - {type: Http, command: x}\n", "retry.checks[0].type",
       "unknown variant `Http`, expected one of `Shell`"},
      {kHead + "sub_recipes:\n  - {name: n, path: p, values: [1]}\n", "sub_recipes[0].values",
       "invalid type: sequence, expected a map"},
      {kHead + "sub_recipes:\n  - {name: n, path: p, values: {a: {? [1] : 2}}}\n", "sub_recipes[0].values.?",
       "invalid type: sequence, expected a string"},
  };
  for (const auto& c : cases) {
    auto recipe = read(c.text);
    ASSERT_FALSE(recipe) << c.text;
    EXPECT_EQ(format_recipe_path(recipe.error().path), c.path) << c.text;
    EXPECT_EQ(recipe.error().message, c.message) << c.text;
  }
}

TEST(RecipeValueReader, TextFieldsTakeTheTextOfTheParsedValue) {
  auto recipe = read(R"(version: 1.00
title: 2024
description: true
instructions: !custom 0x10
prompt: ~
activities: [1, 1.50, false, ~, .inf, -3]
settings:
  temperature: 1
  max_turns: !!int 7
parameters:
  - key: 5
    input_type: !select
    requirement: optional
    description:
    default: 10
    options: [1, 2.0]
  - key: flag
    input_type: boolean
    requirement: user_prompt
    description: d
    options: ~
sub_recipes:
  - name: s
    path: p.yaml
    values: {3: 3, l: [1, 2], n: ~, t: '007', f: 2.0, m: {a: 1}}
    sequential_when_repeated: true
  - name: u
    path: q.yaml
    values: !t ~
retry:
  max_retries: 3
  checks: ~
  on_failure: 42
response:
  json_schema: {type: object, 1: x}
skipped: {deep: [1, {x: [2, {y: ~}]}], ? [k] : v}
)");
  ASSERT_TRUE(recipe) << format_recipe_path(recipe.error().path) << ": " << recipe.error().message;
  EXPECT_EQ(recipe->version, "1.0");
  EXPECT_EQ(recipe->title, "2024");
  EXPECT_EQ(recipe->description, "true");
  EXPECT_EQ(recipe->instructions, "16");
  EXPECT_EQ(recipe->prompt, std::nullopt);
  EXPECT_EQ(recipe->activities, (std::vector<std::string>{"1", "1.5", "false", "null", ".inf", "-3"}));
  ASSERT_TRUE(recipe->settings);
  EXPECT_EQ(recipe->settings->temperature, 1.0f);
  EXPECT_EQ(recipe->settings->max_turns, 7u);
  ASSERT_TRUE(recipe->parameters);
  const auto& p = recipe->parameters->at(0);
  EXPECT_EQ(p.key, "5");
  EXPECT_EQ(p.input_type, RecipeParameterInputType::Select);
  EXPECT_EQ(p.description, "null");
  EXPECT_EQ(p.default_value, "10");
  EXPECT_EQ(p.options, (std::vector<std::string>{"1", "2.0"}));
  EXPECT_EQ(recipe->parameters->at(1).requirement, RecipeParameterRequirement::UserPrompt);
  EXPECT_EQ(recipe->parameters->at(1).options, std::nullopt);
  ASSERT_TRUE(recipe->sub_recipes);
  EXPECT_EQ(recipe->sub_recipes->at(0).values,
            (std::map<std::string, std::string>{
                {"3", "3"}, {"l", "[1,2]"}, {"n", "null"}, {"t", "007"}, {"f", "2.0"}, {"m", R"({"a":1})"}}));
  EXPECT_TRUE(recipe->sub_recipes->at(0).sequential_when_repeated);
  // A tagged null is present: an empty map.
  EXPECT_EQ(recipe->sub_recipes->at(1).values, (std::map<std::string, std::string>{}));
  ASSERT_TRUE(recipe->retry);
  EXPECT_TRUE(recipe->retry->checks.empty());
  EXPECT_EQ(recipe->retry->on_failure, "42");
  ASSERT_TRUE(recipe->response);
  EXPECT_EQ(base::to_compact(*recipe->response->json_schema), R"({"type":"object","1":"x"})");
}

TEST(RecipeValueReader, NullsReadByWhatTheFieldWants) {
  // A `title` with no value is the text "null"; absent lists and records are
  // absent, while a null item of a list is an empty record.
  auto recipe = read("title:\ndescription: d\nparameters:\nsettings: ~\nauthor: !a ~\n");
  ASSERT_TRUE(recipe) << recipe.error().message;
  EXPECT_EQ(recipe->title, "null");
  EXPECT_EQ(recipe->parameters, std::nullopt);
  EXPECT_EQ(recipe->settings, std::nullopt);
  // A tagged null counts as present: the author is an empty record.
  EXPECT_EQ(recipe->author, Author{});
}

TEST(RecipeValueReader, DeepFreeValuesAreWalkedOrRefusedWithoutHarm) {
  for (std::size_t depth : {500u, 5000u}) {
    const std::string text =
        kHead + "response:\n  json_schema: " + std::string(depth, '[') + std::string(depth, ']') + "\n";
    auto tree = base::read_yaml_tree(text);
    if (!tree) continue;  // the YAML reader's own depth bound
    auto recipe = read_recipe_value(*tree);
    ASSERT_TRUE(recipe) << depth;
    EXPECT_TRUE(recipe->response->json_schema->is_array());
  }
}

TEST(RecipeValuePath, PrintsKeysIndicesAndTheRoot) {
  using K = RecipePathStep::Kind;
  EXPECT_EQ(format_recipe_path({}), ".");
  EXPECT_EQ(format_recipe_path({{K::key, "parameters", 0}, {K::index, "", 2}, {K::key, "key", 0}}),
            "parameters[2].key");
  EXPECT_EQ(format_recipe_path({{K::key, "extensions", 0}, {K::index, "", 0}}), "extensions[0]");
  EXPECT_EQ(format_recipe_path({{K::index, "", 1}, {K::unknown, "", 0}}), "[1].?");
}

}  // namespace
}  // namespace nuvex::recipe
