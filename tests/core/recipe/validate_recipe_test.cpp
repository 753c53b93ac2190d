#include "core/recipe/validate_recipe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/yaml.hpp"
#include "core/recipe/read_recipe_file.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::recipe {
namespace {

using ::testing::StartsWith;

// The error message of validating `text`, or "ok".
std::string validate(std::string_view text) {
  auto validated = validate_recipe_template(text, std::nullopt);
  return validated ? "ok" : validated.error().message();
}

std::string head(std::string_view prompt = "Go") {
  return "title: T\ndescription: D\nprompt: \"" + std::string(prompt) + "\"\n";
}

RecipeParameter param(std::string key, RecipeParameterInputType type = RecipeParameterInputType::String) {
  RecipeParameter p;
  p.key = std::move(key);
  p.input_type = type;
  p.description = "d";
  return p;
}

std::string limits_message(const std::vector<RecipeParameter>& parameters) {
  auto checked = validate_parameter_limits(parameters);
  return checked ? "ok" : checked.error().message();
}

std::vector<RecipeParameter> numbered(std::size_t count) {
  std::vector<RecipeParameter> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(param("p" + std::to_string(i)));
  return out;
}

TEST(ValidateParameterLimits, CountThenOptionsThenSize) {
  EXPECT_EQ(limits_message(numbered(32)), "ok");
  EXPECT_EQ(limits_message(numbered(33)), "Recipe has 33 parameters but the maximum is 32.");

  auto selects = numbered(2);
  for (auto& p : selects) {
    p.input_type = RecipeParameterInputType::Select;
    p.options = std::vector<std::string>(100, "o");
  }
  EXPECT_EQ(limits_message(selects), "ok");
  // Options count whatever the input type.
  auto more = selects;
  more.push_back(param("text"));
  more.back().options = std::vector<std::string>{"x"};
  EXPECT_EQ(limits_message(more), "Recipe has 201 total select options but the maximum is 200.");
  // The count comes first.
  auto both = numbered(33);
  both[0].options = std::vector<std::string>(300, "o");
  EXPECT_EQ(limits_message(both), "Recipe has 33 parameters but the maximum is 32.");
}

TEST(ValidateParameterLimits, SerializedSizeLimitIsInclusive) {
  // One parameter whose description fills the YAML text to an exact size.
  auto sized = [](std::size_t bytes) {
    std::vector<RecipeParameter> list{param("k")};
    list[0].description = "a";
    const std::size_t one = base::json_to_yaml(base::Json::array({to_json(list[0])})).size();
    list[0].description = std::string(bytes - one + 1, 'a');
    EXPECT_EQ(base::json_to_yaml(base::Json::array({to_json(list[0])})).size(), bytes);
    return list;
  };
  EXPECT_EQ(limits_message(sized(131072)), "ok");
  EXPECT_EQ(limits_message(sized(131073)), "Serialized parameters exceed the 128 KiB limit.");
}

TEST(ValidateOptionalParameters, FileDefaultsThenOptionalWithoutDefaults) {
  std::vector<RecipeParameter> list{param("f", RecipeParameterInputType::File), param("o"), param("g"),
                                    param("q", RecipeParameterInputType::File)};
  list[0].default_value = "~/.ssh/id_rsa";
  list[3].default_value = "x";
  list[1].requirement = RecipeParameterRequirement::Optional;
  list[2].requirement = RecipeParameterRequirement::Optional;
  auto checked = validate_optional_parameters(list);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(),
            "File parameters cannot have default values to avoid importing sensitive user files: f, q");
  list[0].default_value.reset();
  list[3].default_value.reset();
  checked = validate_optional_parameters(list);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().message(),
            "Optional parameters missing default values in the recipe: o, g. Please provide defaults.");
  EXPECT_TRUE(validate_optional_parameters(std::nullopt));
}

TEST(ValidateRecipeTemplate, ParametersAgainstTemplateVariables) {
  const std::string p_name =
      "parameters:\n- key: name\n  input_type: string\n  requirement: required\n  description: d\n";
  const std::string p_extra = "- key: extra\n  input_type: string\n  requirement: required\n  description: d\n";
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {head("Hi {{ name }}") + p_name, "ok"},
      {head("Hi {{ name }}"), "Missing definitions for parameters in the recipe file: name."},
      {head("Hi") + p_name, "\nUnnecessary parameter definitions: name."},
      {head("Hi {{ other }}") + p_name,
       "Missing definitions for parameters in the recipe file: other.\nUnnecessary parameter definitions: name."},
      {head("{{ recipe_dir }}/x"), "ok"},
      {head("{{ recipe_dir }}/x") +
           "parameters:\n- key: recipe_dir\n  input_type: string\n  requirement: required\n  description: d\n",
       "\nUnnecessary parameter definitions: recipe_dir."},
      {head("{{ name }}") + p_name + p_extra + p_name.substr(12), "Duplicate parameter definition: name."},
      // An optional parameter without default fails though the text never uses it.
      {head("{{ name }}") + p_name + "- key: opt\n  input_type: string\n  requirement: optional\n  description: d\n",
       "Optional parameters missing default values in the recipe: opt. Please provide defaults."},
      {"title: T\ndescription: D\ninstructions: \"   \"\n",
       "Recipe must specify at least one of `instructions` or `prompt`."},
      {"title: T\ndescription: D\ninstructions: \" do \"\n", "ok"},
      {head() + "response:\n  json_schema: [1]\n", "JSON schema must be an object"},
      {head() + "response:\n  json_schema: {}\n", "Empty JSON schema is not allowed"},
      {head() + "response:\n  json_schema:\n    type: object\n", "ok"},
      {head() + "retry:\n  max_retries: 0\n  checks: []\n",
       "Invalid retry configuration: max_retries must be greater than 0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validate(c.text), c.message) << c.text;
  }
}

TEST(ValidateJsonSchema, RefusesSchemasNoValidatorCanBeBuiltFrom) {
  auto bad = validate_json_schema(base::Json{{"type", 5}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("JSON schema validation failed: "));
}

TEST(ValidatedRecipeTemplate, RendersAndChecksTheResultAgain) {
  const std::string text = head("Hi {{ name }}") +
                           "instructions: \"{{ how }}\"\nparameters:\n"
                           "- {key: name, input_type: string, requirement: required, description: d}\n"
                           "- {key: how, input_type: string, requirement: required, description: d}\n";
  auto ok = validate_recipe_template(text, std::nullopt);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->variables(), (std::set<std::string>{"how", "name"}));
  auto rendered = std::move(*ok).render({{"name", "Ann"}, {"how", "kindly"}});
  ASSERT_TRUE(rendered) << rendered.error().message();
  EXPECT_EQ(rendered->prompt, "Hi Ann");
  EXPECT_EQ(rendered->instructions, "kindly");

  // The rendered recipe is checked again.
  const std::string blank =
      "title: T\ndescription: D\nprompt: \"{{ p }}\"\nparameters:\n"
      "- {key: p, input_type: string, requirement: required, description: d}\n";
  auto templ = validate_recipe_template(blank, std::nullopt);
  ASSERT_TRUE(templ) << templ.error().message();
  auto empty = std::move(*templ).render({{"p", "  "}});
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "Recipe must specify at least one of `instructions` or `prompt`.");
}

TEST(ParseAndValidateParameters, SkipsTheRecipeRules) {
  auto parsed = parse_and_validate_parameters("title: T\ndescription: D\n", std::nullopt);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_TRUE(parsed->second.empty());
  auto missing = parse_and_validate_parameters(head("{{ a }}"), std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Missing definitions for parameters in the recipe file: a.");
}

TEST(ValidateRecipeTemplateFromFile, ReturnsTheTemplateWithPlaceholders) {
  fakes::TempDir tmp;
  fakes::write_file(tmp / "part.yaml", "prompt: \"{{ x }}\"\n");
  fakes::write_file(tmp / "r.yaml",
                    "title: T\ndescription: D\ninstructions: \"Use {{ x }}\"\n"
                    "parameters:\n- {key: x, input_type: string, requirement: required, "
                    "description: d}\n");
  auto file = read_recipe_file(tmp / "r.yaml");
  ASSERT_TRUE(file);
  auto recipe = validate_recipe_template_from_file(*file);
  ASSERT_TRUE(recipe) << recipe.error().message();
  EXPECT_EQ(recipe->instructions, "Use {{ x }}");

  RecipeFile odd = *file;
  odd.parent_dir = tmp / "bad\xff";
  auto refused = validate_recipe_template_from_file(odd);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "Error getting recipe directory");
}

TEST(StripUnreferencedParameters, KeepsWhatTheTextReadsInDeclarationOrder) {
  auto recipe = Recipe::from_content(head("{{ c }} {{ a }} {{ recipe_dir }}"));
  ASSERT_TRUE(recipe);
  recipe->parameters = std::vector<RecipeParameter>{param("a"), param("b"), param("c"), param("recipe_dir")};
  auto stripped = strip_unreferenced_parameters(*recipe);
  ASSERT_TRUE(stripped.parameters);
  std::vector<std::string> keys;
  for (const auto& p : *stripped.parameters) keys.push_back(p.key);
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "c"}));

  // Rendered: nothing is read any more, so the list goes.
  recipe->prompt = "done";
  EXPECT_FALSE(strip_unreferenced_parameters(*recipe).parameters);
  recipe->parameters = std::vector<RecipeParameter>{};
  EXPECT_FALSE(strip_unreferenced_parameters(*recipe).parameters);
  // A text the engine cannot parse leaves the recipe as it was.
  recipe->prompt = "broken {{ a";
  recipe->parameters = std::vector<RecipeParameter>{param("x")};
  EXPECT_EQ(strip_unreferenced_parameters(*recipe), *recipe);
}

TEST(RecipeFileFormat, JsonByExtensionInAnyCase) {
  EXPECT_EQ(recipe_file_format("x.JSON"), RecipeFileFormat::Json);
  EXPECT_EQ(recipe_file_format("dir/x.json"), RecipeFileFormat::Json);
  EXPECT_EQ(recipe_file_format("x.jsonl"), RecipeFileFormat::Yaml);
  EXPECT_EQ(recipe_file_format("x.yml"), RecipeFileFormat::Yaml);
  EXPECT_EQ(recipe_file_format("json"), RecipeFileFormat::Yaml);
}

}  // namespace
}  // namespace nuvex::recipe
