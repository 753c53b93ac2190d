#include "core/recipe/recipe_read.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nuvex::recipe {
namespace {

struct Refusal {
  const char* text;
  const char* error;
};

TEST(RecipeTextReader, RefusesWithThePathAndMessageOfTheFirstFault) {
  const Refusal cases[] = {
      {"", "missing field `title`"},
      {"description: d\n", "missing field `title`"},
      {"version: 1\n", "missing field `title`"},
      {"title: t\n", "missing field `description`"},
      {"- a\n- b\n", "invalid type: sequence, expected struct Recipe"},
      {"title: t\ndescription: d\ntitle: u\n", "duplicate field `title`"},
      {"title: t\ndescription: d\nsettings:\n  temperature: '0.5'\n",
       "settings.temperature: invalid type: string \"0.5\", expected f32"},
      {"title: t\ndescription: d\nsettings:\n  max_turns: '5'\n",
       "settings.max_turns: invalid type: string \"5\", expected usize"},
      {"title: t\ndescription: d\nsettings:\n  max_turns: -1\n",
       "settings.max_turns: invalid value: integer `-1`, expected usize"},
      {"title: t\ndescription: d\nsettings: 3\n", "settings: invalid type: integer `3`, expected struct Settings"},
      {"title: t\ndescription: d\nauthor: [a]\n", "author: invalid type: sequence, expected struct Author"},
      {"title: t\ndescription: d\nsub_recipes:\n  - name: n\n", "sub_recipes[0]: missing field `path`"},
      {"title: t\ndescription: d\nsub_recipes:\n  - path: p\n", "sub_recipes[0]: missing field `name`"},
      {"title: t\ndescription: d\nsub_recipes:\n  - {name: n, path: p, values: [1]}\n",
       "sub_recipes[0].values: invalid type: sequence, expected a map"},
      {"title: t\ndescription: d\nsub_recipes:\n  - {name: n, path: p, sequential_when_repeated: 'yes'}\n",
       "sub_recipes[0].sequential_when_repeated: invalid type: string \"yes\", expected a boolean"},
      {"title: t\ndescription: d\nparameters:\n  - ~\n", "parameters[0]: missing field `key`"},
      {"title: t\ndescription: d\nparameters:\n  - {key: k}\n", "parameters[0]: missing field `input_type`"},
      {"title: t\ndescription: d\nparameters:\n  - {key: k, input_type: string}\n",
       "parameters[0]: missing field `requirement`"},
      {"title: t\ndescription: d\nparameters:\n  - {key: k, input_type: string, requirement: required}\n",
       "parameters[0]: missing field `description`"},
      {"title: t\ndescription: d\nparameters:\n  - {key: k, input_type: String, requirement: required, "
       "description: x}\n",
       "parameters[0].input_type: unknown variant `String`, expected one of `string`, `number`, `boolean`, `date`, "
       "`file`, `select`"},
      {"title: t\ndescription: d\nparameters:\n  - {key: k, input_type: string, requirement: Required, "
       "description: x}\n",
       "parameters[0].requirement: unknown variant `Required`, expected one of `required`, `optional`, "
       "`user_prompt`"},
      {"title: t\ndescription: d\nactivities: [a, [b]]\n", "activities[1]: invalid type: sequence, expected a string"},
      {"title: t\ndescription: d\nretry:\n  checks: []\n", "retry: missing field `max_retries`"},
      {"title: t\ndescription: d\nretry:\n  max_retries: 2\n", "retry: missing field `checks`"},
      {"title: t\ndescription: d\nretry:\n  max_retries: 2\n  checks:\n    - {type: Http, command: x}\n",
       "retry.checks[0].type: unknown variant `Http`, expected one of `Shell`"},
      {"title: t\ndescription: d\nretry:\n  max_retries: 2\n  checks:\n    - {type: shell, command: 5}\n",
       "retry.checks[0]: invalid type: integer `5`, expected a string"},
      {"title: t\ndescription: d\nextensions: {a: 1}\n", "extensions: invalid type: map, expected a sequence"},
      {"title: t\ndescription: d\nextensions:\n  - {type: builtin, name: 5}\n",
       "extensions[0]: invalid type: integer `5`, expected a string"},
      {"title: t\ndescription: d\nextensions:\n  - {type: sse, name: x}\n",
       "extensions[0].type: unknown variant `sse`, expected one of `stdio`, `builtin`, `platform`, "
       "`streamable_http`"},
  };
  for (const auto& c : cases) {
    auto recipe = read_recipe_text(c.text);
    ASSERT_FALSE(recipe) << c.text;
    EXPECT_EQ(recipe.error().message(), c.error) << c.text;
  }
}

TEST(RecipeTextReader, TextFieldsTakeAnyScalarAndNumbersStayNumbers) {
  auto recipe = read_recipe_text(R"(version: 2
title: 2024
description: true
instructions: ~
prompt:
activities: [1, 1.0, false]
settings:
  temperature: 0.5
  max_turns: 7
parameters:
  - key: 5
    input_type: number
    requirement: optional
    description: count
    default: 10
    options: [1, 2]
sub_recipes:
  - name: s
    path: p.yaml
    values: {n: 5, f: 2.0, b: true, z: null, l: [1, 2], m: {a: 1, b: x}, t: hi, q: '007'}
  - name: u
    path: q.yaml
    values: ~
    unknown: {deep: [1, {x: 2}]}
retry:
  max_retries: 3
  checks:
    - type: shell
      command: test -f done
  on_failure: 42
surprise: [1, 2]
)");
  ASSERT_TRUE(recipe) << recipe.error().message();
  EXPECT_EQ(recipe->version, "2");
  EXPECT_EQ(recipe->title, "2024");
  EXPECT_EQ(recipe->description, "true");
  EXPECT_EQ(recipe->instructions, std::nullopt);
  EXPECT_EQ(recipe->prompt, std::nullopt);
  EXPECT_EQ(recipe->activities, (std::vector<std::string>{"1", "1.0", "false"}));
  ASSERT_TRUE(recipe->settings);
  EXPECT_EQ(recipe->settings->temperature, 0.5f);
  EXPECT_EQ(recipe->settings->max_turns, 7u);
  ASSERT_TRUE(recipe->parameters);
  const auto& p = recipe->parameters->at(0);
  EXPECT_EQ(p.key, "5");
  EXPECT_EQ(p.input_type, RecipeParameterInputType::Number);
  EXPECT_EQ(p.requirement, RecipeParameterRequirement::Optional);
  EXPECT_EQ(p.default_value, "10");
  EXPECT_EQ(p.options, (std::vector<std::string>{"1", "2"}));
  ASSERT_TRUE(recipe->sub_recipes);
  EXPECT_EQ(recipe->sub_recipes->at(0).values, (std::map<std::string, std::string>{{"n", "5"},
                                                                                   {"f", "2.0"},
                                                                                   {"b", "true"},
                                                                                   {"z", "null"},
                                                                                   {"l", "[1,2]"},
                                                                                   {"m", R"({"a":1,"b":"x"})"},
                                                                                   {"t", "hi"},
                                                                                   {"q", "007"}}));
  EXPECT_EQ(recipe->sub_recipes->at(1).values, std::nullopt);
  EXPECT_FALSE(recipe->sub_recipes->at(1).sequential_when_repeated);
  ASSERT_TRUE(recipe->retry);
  EXPECT_EQ(recipe->retry->checks.at(0).command, "test -f done");
  EXPECT_EQ(recipe->retry->on_failure, "42");
  EXPECT_EQ(base::write_compact(*recipe->retry),
            R"({"max_retries":3,"checks":[{"type":"Shell","command":"test -f done"}],"on_failure":"42"})");

  auto empty_title = read_recipe_text("title:\ndescription: ''\n");
  ASSERT_TRUE(empty_title) << empty_title.error().message();
  EXPECT_EQ(empty_title->title, "");
  EXPECT_EQ(empty_title->description, "");
}

TEST(RecipeTextReader, TextFieldsKeepTheScalarAsWritten) {
  auto recipe = read_recipe_text(R"(version: 1.00
title: null
description: True
instructions: 0x10
prompt: !note 1e3
activities: [~, 007, .5, 'quoted', -0]
parameters:
  - {key: 1_000, input_type: string, requirement: optional, description: NULL, default: 2.50}
)");
  ASSERT_TRUE(recipe) << recipe.error().message();
  EXPECT_EQ(recipe->version, "1.00");
  EXPECT_EQ(recipe->title, "null");
  EXPECT_EQ(recipe->description, "True");
  EXPECT_EQ(recipe->instructions, "0x10");
  EXPECT_EQ(recipe->prompt, "1e3");
  EXPECT_EQ(recipe->activities, (std::vector<std::string>{"~", "007", ".5", "quoted", "-0"}));
  EXPECT_EQ(recipe->parameters->at(0).key, "1_000");
  EXPECT_EQ(recipe->parameters->at(0).description, "NULL");
  EXPECT_EQ(recipe->parameters->at(0).default_value, "2.50");

  auto tilde = read_recipe_text("title: ~\ndescription: d\nprompt: ~\n");
  ASSERT_TRUE(tilde) << tilde.error().message();
  EXPECT_EQ(tilde->title, "~");
  EXPECT_EQ(tilde->prompt, std::nullopt);
}

TEST(RecipeTextReader, RefusesKeysThatAreListsOrMaps) {
  const Refusal cases[] = {
      {"title: t\ndescription: d\n? [a]\n: 1\n", "invalid type: sequence, expected field identifier"},
      {"title: t\ndescription: d\nauthor:\n  ? {a: 1}\n  : x\n", "author: invalid type: map, expected field identifier"},
  };
  for (const auto& c : cases) {
    auto recipe = read_recipe_text(c.text);
    ASSERT_FALSE(recipe) << c.text;
    EXPECT_EQ(recipe.error().message(), c.error) << c.text;
  }
  // Scalar keys that name no field are skipped, like any unknown key.
  auto odd = read_recipe_text("title: t\ndescription: d\n1: x\n~: y\ntrue: z\n");
  EXPECT_TRUE(odd) << odd.error().message();
}

TEST(RecipeTextReader, AbsentAndEmptyAreKeptApart) {
  auto bare = read_recipe_text("title: t\ndescription: d\nextensions: ~\nsettings: {}\nauthor: {}\n");
  ASSERT_TRUE(bare) << bare.error().message();
  EXPECT_EQ(bare->version, "1.0.0");
  EXPECT_EQ(bare->extensions, std::nullopt);
  EXPECT_EQ(bare->settings, Settings{});
  EXPECT_EQ(bare->author, Author{});

  auto empty = read_recipe_text("title: t\ndescription: d\nextensions: []\nsub_recipes: []\n");
  ASSERT_TRUE(empty) << empty.error().message();
  ASSERT_TRUE(empty->extensions);
  EXPECT_TRUE(empty->extensions->empty());
  ASSERT_TRUE(empty->sub_recipes);
  EXPECT_TRUE(empty->sub_recipes->empty());
}

TEST(RecipeTextReader, JsonTextReadsLikeTheSameYaml) {
  auto yaml = read_recipe_text("title: t\ndescription: d\nprompt: p\nsettings:\n  temperature: 1\n");
  auto json = read_recipe_text(R"({"title": "t", "description": "d", "prompt": "p", "settings": {"temperature": 1}})");
  ASSERT_TRUE(yaml && json);
  EXPECT_EQ(*yaml, *json);
  EXPECT_EQ(json->settings->temperature, 1.0f);
}

TEST(RecipeJsonReader, HoldsEveryValueToItsJsonType) {
  const Refusal cases[] = {
      {R"({"version": 2, "title": "t", "description": "d"})", "invalid type: integer `2`, expected a string"},
      {R"({"title": null, "description": "d"})", "invalid type: null, expected a string"},
      {R"({"title": "t", "description": "d", "parameters": [null]})",
       "invalid type: null, expected struct RecipeParameter"},
      {R"({"title": "t", "description": "d", "parameters": [{"key": 5}]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"title": "t", "description": "d", "sub_recipes": [{"path": "p"}]})", "missing field `name`"},
      {R"({"title": "t", "title": "u", "description": "d"})", "duplicate field `title`"},
      {R"(["1.0.0", "t"])", "invalid length 2, expected struct Recipe with 13 elements"},
      {R"({"title": "t", "description": "d", "author": ["a"]})",
       "invalid length 1, expected struct Author with 2 elements"},
      {R"({"title": "t", "description": "d", "settings": []})",
       "invalid length 0, expected struct Settings with 4 elements"},
      {R"({"title": "t", "description": "d", "response": [1, 2]})",
       "invalid length 2, expected struct Response with 1 element"},
      {R"({"title": "t", "description": "d", "sub_recipes": [["n"]]})",
       "invalid length 1, expected struct SubRecipe with 5 elements"},
      {R"({"title": "t", "description": "d", "parameters": [["k", "string"]]})",
       "invalid length 2, expected struct RecipeParameter with 6 elements"},
      {R"({"title": "t", "description": "d", "extensions": [{"type": "sse", "name": "x"}]})",
       "unknown variant `sse`, expected one of `stdio`, `builtin`, `platform`, `streamable_http`"},
      {R"({"title": "t", "description": "d", "settings": {"temperature": "0.5"}})",
       "invalid type: string \"0.5\", expected f32"},
  };
  for (const auto& c : cases) {
    auto recipe = read_recipe_json_text(c.text);
    ASSERT_FALSE(recipe) << c.text;
    EXPECT_EQ(recipe.error().message().substr(0, std::string(c.error).size()), c.error) << c.text;
  }
}

TEST(RecipeJsonReader, TakesRecordsAsArraysOfTheirValuesInKeyOrder) {
  auto positional = read_recipe_json_text(
      R"(["2.0", "t", "d", null, "p", [], ["prov", null, 0.5, 3], null, [null, "meta"],
          [["k", "select", "user_prompt", "pick", null, ["a", "b"]]], [{"type": "object"}],
          [["s", "s.yaml", {"x": "1"}, true, null]], [1, [{"type": "Shell", "command": "true"}], null, 5, null]])");
  ASSERT_TRUE(positional) << positional.error().message();
  auto named = read_recipe_json_text(R"({"version": "2.0", "title": "t", "description": "d", "prompt": "p",
      "extensions": [], "settings": {"nuvex_provider": "prov", "temperature": 0.5, "max_turns": 3},
      "author": {"metadata": "meta"},
      "parameters": [{"key": "k", "input_type": "select", "requirement": "user_prompt", "description": "pick",
                      "options": ["a", "b"]}],
      "response": {"json_schema": {"type": "object"}},
      "sub_recipes": [{"name": "s", "path": "s.yaml", "values": {"x": "1"}, "sequential_when_repeated": true}],
      "retry": {"max_retries": 1, "checks": [{"type": "Shell", "command": "true"}], "timeout_seconds": 5}})");
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(*positional, *named);
  EXPECT_EQ(positional->parameters->at(0).requirement, RecipeParameterRequirement::UserPrompt);
}

}  // namespace
}  // namespace nuvex::recipe
