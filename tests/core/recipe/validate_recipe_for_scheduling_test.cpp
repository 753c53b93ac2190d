#include "core/recipe/validate_recipe_for_scheduling.hpp"

#include <gtest/gtest.h>

#include <string>

namespace nuvex::recipe {
namespace {

std::string display_of(const std::string& text, RecipeFileFormat format = RecipeFileFormat::Yaml) {
  auto checked = validate_recipe_for_scheduling(text, std::nullopt, format);
  if (checked) return "<valid>";
  return checked.error().display();
}

const std::string kHead = "title: t\ndescription: d\nprompt: p\n";

std::string parameter(const std::string& key, const std::string& extra = "") {
  return "  - {key: " + key + ", input_type: string, requirement: required, description: x" + extra + "}\n";
}

TEST(RecipeSchedulingValidation, NamesThePlaceOfAReadingFault) {
  struct Case {
    std::string text;
    const char* display;
  };
  const Case cases[] = {
      {"description: d\nprompt: p\n", "Invalid recipe: missing field `title`"},
      {kHead + "title: u\n", "Invalid recipe: duplicate field `title`"},
      {kHead + "parameters:\n" + parameter("a") + parameter("b") + "  - {input_type: string}\n",
       "Invalid recipe: parameters[2]: missing field `key`"},
      {kHead + "settings:\n  max_turns: five\n", "Invalid recipe: settings.max_turns is invalid"},
      {"title: [secret]\ndescription: d\nprompt: p\n", "Invalid recipe: title is invalid"},
      {kHead + "sub_recipes:\n  - {name: n, path: p, values: [1]}\n",
       "Invalid recipe: sub_recipes[0].values is invalid"},
      {kHead + "sub_recipes:\n  - {name: n, path: p, values: {a: {? [1] : 2}}}\n",
       "Invalid recipe: sub_recipes[0].values is invalid"},
      {kHead + "sub_recipes:\n  - {name: n}\n", "Invalid recipe: sub_recipes[0]: missing field `path`"},
      {kHead + "extensions:\n  - {type: sse, name: x}\n", "Invalid recipe: extensions[0].type is invalid"},
      {kHead + "extensions:\n  - {type: stdio, name: x, cmd: c}\n",
       "Invalid recipe: extensions[0]: missing field `args`"},
      {kHead + "retry:\n  max_retries: 1\n", "Invalid recipe: retry: missing field `checks`"},
      {kHead + "retry:\n  max_retries: 1\n  checks:\n    - {type: Http}\n",
       "Invalid recipe: retry.checks[0].type is invalid"},
      {"- a\n- b\n", "Invalid YAML recipe"},
      {"title: [unclosed\n", "Invalid YAML recipe"},
      {"title: t\n{% if %}\n", "Invalid YAML recipe"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_of(c.text), c.display) << c.text;
  EXPECT_EQ(display_of("{\"title\": [", recipe_file_format("job.json")), "Invalid JSON recipe");
  EXPECT_EQ(display_of("{% if %}", recipe_file_format("job.json")), "Invalid JSON recipe");
  EXPECT_EQ(display_of("title: [unclosed\n", recipe_file_format("job.yaml")), "Invalid YAML recipe");
}

TEST(RecipeSchedulingValidation, AWrappedRecipeIsCheckedRelativeToItsKey) {
  EXPECT_EQ(display_of("recipe:\n  description: d\n  prompt: p\nother: 1\n"), "Invalid recipe: missing field `title`");
  EXPECT_EQ(display_of("recipe:\n  title: t\n  description: d\n  prompt: p\n  parameters:\n  " + parameter("a") + "  " +
                       parameter("b") + "    - {input_type: string}\n"),
            "Invalid recipe: parameters[2]: missing field `key`");
  EXPECT_EQ(display_of("recipe:\n  title: t\n  description: d\n  prompt: p\n"), "<valid>");
}

TEST(RecipeSchedulingValidation, ChecksTheRecipeInOrder) {
  struct Case {
    std::string text;
    const char* display;
  };
  const Case cases[] = {
      {"title: t\ndescription: d\ninstructions: '  '\n",
       "Invalid recipe: Recipe must specify at least one of `instructions` or `prompt`."},
      {kHead + "retry:\n  max_retries: 0\n  checks: []\n",
       "Invalid recipe: Invalid retry configuration: max_retries must be greater than 0"},
      {"title: t\ndescription: d\nprompt: '{{ f }}'\nparameters:\n  - {key: f, input_type: file, requirement: "
       "required, "
       "description: x, default: /etc/passwd}\n",
       "Invalid recipe: file parameters cannot have default values at parameters[0]"},
      {"title: t\ndescription: d\nprompt: '{{ a }} {{ b }}'\nparameters:\n" + parameter("a") +
           "  - {key: b, input_type: string, requirement: optional, description: x}\n",
       "Invalid recipe: optional parameters require default values at parameters[1]"},
      {"title: t\ndescription: d\nprompt: '{{ a }}'\nparameters:\n" + parameter("a") + parameter("a"),
       "Invalid recipe: duplicate parameter definition at parameters[1]"},
      {"title: t\ndescription: d\nprompt: '{{ a }} {{ b }} {{ c }}'\n",
       "Invalid recipe: missing parameter definitions for 3 template variables"},
      {"title: t\ndescription: d\nprompt: '{{ a }}'\nparameters:\n" + parameter("a") + parameter("unused"),
       "Invalid recipe: unnecessary parameter definitions at parameters[1]"},
      {kHead + "response:\n  json_schema: {type: 5}\n", "Invalid recipe: response.json_schema is invalid"},
      {kHead + "response:\n  json_schema: {}\n", "Invalid recipe: Empty JSON schema is not allowed"},
      {kHead + "response:\n  json_schema: [1]\n", "Invalid recipe: JSON schema must be an object"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_of(c.text), c.display) << c.text;
}

TEST(RecipeSchedulingValidation, AValidRecipeKeepsItsPlaceholdersAndGainsItsExtensions) {
  auto checked = validate_recipe_for_scheduling(
      "title: 2024\ndescription: d\nprompt: 'about {{ topic }} in {{ recipe_dir }}'\nparameters:\n" +
          parameter("topic") + "extensions:\n  - {type: builtin, name: developer}\n",
      std::nullopt, RecipeFileFormat::Yaml);
  ASSERT_TRUE(checked) << checked.error().display();
  EXPECT_EQ(checked->title, "2024");
  EXPECT_EQ(checked->prompt, "about {{ topic }} in {{ recipe_dir }}");
  ASSERT_TRUE(checked->extensions);
  ASSERT_EQ(checked->extensions->size(), 2u);
  EXPECT_EQ(checked->extensions->back().name(), "analyze");
}

// A schedule is checked before any value exists: what the recipe makes of
// one is checked as having none.
TEST(RecipeSchedulingValidation, AMethodItemOrFilterOfAParameterIsNoFault) {
  for (const char* form : {"{{ v.upper() }}", "{{ v.split(\" \") | length }}", "{{ v[0] }}", "{{ v | tojson }}",
                           "{% for l in v.splitlines() %}{{ l }}{% endfor %}"}) {
    const std::string text = std::string("title: t\ndescription: d\nprompt: 'Say ") + form + "'\nparameters:\n" +
                             parameter("v");
    EXPECT_EQ(display_of(text), "<valid>") << form;
  }
}

TEST(RecipeSchedulingValidation, NormalisesNamesAsYamlScalars) {
  const std::pair<const char*, const char*> cases[] = {
      {"1.00", "1.0"},    {"~", "null"}, {"True", "true"}, {"0x10", "16"},
      {"topic", "topic"}, {"[a", "[a"},  {"[a]", "[a]"},
  };
  for (const auto& [name, normal] : cases) EXPECT_EQ(normalize_scheduling_parameter_key(name), normal) << name;
}

TEST(RecipeSchedulingValidation, PathsAndSchema) {
  EXPECT_EQ(format_parameter_paths({0, 2}), "parameters[0], parameters[2]");
  EXPECT_EQ(format_parameter_paths({}), "");
  EXPECT_EQ(schema_field(RecipeSchemaContext::root, "parameters"), RecipeSchemaContext::parameter_list);
  EXPECT_EQ(schema_field(RecipeSchemaContext::extension, "envs"), RecipeSchemaContext::free_form);
  EXPECT_EQ(schema_field(RecipeSchemaContext::parameter, "bogus"), std::nullopt);
  EXPECT_EQ(schema_field(RecipeSchemaContext::scalar, "title"), std::nullopt);
  EXPECT_EQ(schema_item(RecipeSchemaContext::check_list), RecipeSchemaContext::check);
  EXPECT_EQ(schema_item(RecipeSchemaContext::settings), std::nullopt);
}

}  // namespace
}  // namespace nuvex::recipe
