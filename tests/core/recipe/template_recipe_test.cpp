#include "core/recipe/template_recipe.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "fakes/temp_dir.hpp"

namespace nuvex::recipe {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

using Values = std::map<std::string, std::string>;

std::string recipe_text(std::string_view prompt) {
  return "title: T\ndescription: D\nprompt: \"" + std::string(prompt) + "\"\n";
}

// The rendered prompt, or the error's message.
std::string render_prompt(std::string_view text, const Values& values, RecipeDir dir = std::nullopt) {
  auto parsed = parse_recipe_template(text, dir);
  if (!parsed) return "parse: " + parsed.error().message();
  auto rendered = std::move(*parsed).render(values);
  if (!rendered) return rendered.error().message();
  auto recipe = Recipe::from_document(rendered->document);
  if (!recipe) return "reread: " + recipe.error().message();
  return recipe->prompt.value_or("<none>");
}

TEST(ExtractTemplateVariables, FindsShortestRunsOnOneLine) {
  EXPECT_EQ(extract_template_variables("a {{ x }} b {{y}}{{ x }} {{}}"),
            (std::vector<std::string>{" x ", "y", " x ", ""}));
  EXPECT_EQ(extract_template_variables("{{ a\n}} {{ b }}"), (std::vector<std::string>{" b "}));
  EXPECT_EQ(extract_template_variables("{{ a }} }}"), (std::vector<std::string>{" a "}));
}

TEST(PreprocessTemplateVariables, ProtectsOnlyWhatTheEngineCannotCompile) {
  struct Case {
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"{{ topic }} {{x}}", "{{ topic }} {{x}}"},
      {"{{ name | upper }} {{ a.b }} {{ 'x' }}", "{{ name | upper }} {{ a.b }} {{ 'x' }}"},
      {"ps {{.Names}}", "ps {% raw %}{{.Names}}{% endraw %}"},
      {"{{.Names}} and {{.Names}}", "{% raw %}{{.Names}}{% endraw %} and {% raw %}{{.Names}}{% endraw %}"},
      {"{{}} {{ }}", "{% raw %}{{}}{% endraw %} {% raw %}{{ }}{% endraw %}"},
      // Broken over a line: not found, left for the engine to refuse.
      {"{{ .A\n}}", "{{ .A\n}}"},
  };
  for (const auto& c : cases) EXPECT_EQ(preprocess_template_variables(c.in), c.out) << c.in;
}

TEST(ParsedRecipeTemplate, RendersValuesAndKeepsForeignPlaceholders) {
  EXPECT_EQ(render_prompt(recipe_text("Write about {{ topic }}"), {{"topic", "gardens"}}), "Write about gardens");
  EXPECT_EQ(render_prompt(recipe_text("{{ t | upper }} {{ 'x' }}"), {{"t", "ab"}}), "AB x");
  EXPECT_EQ(render_prompt(recipe_text("docker ps --format {{.Names}} {{.Names}}"), {}),
            "docker ps --format {{.Names}} {{.Names}}");
  EXPECT_EQ(render_prompt(recipe_text("{{}}|{{ }}"), {}), "{{}}|{{ }}");
  EXPECT_EQ(render_prompt(recipe_text("in {{ recipe_dir }}"), {{"recipe_dir", "/r"}}), "in /r");
  // Values are texts, even when they look like numbers.
  EXPECT_EQ(render_prompt(recipe_text("{{ n ~ n }}"), {{"n", "1"}}), "11");
}

TEST(ParsedRecipeTemplate, RenderingIsStrictAboutMissingValues) {
  const std::string message = render_prompt(recipe_text("Write about {{ topic }}"), {});
  EXPECT_THAT(message, StartsWith("Failed to render the recipe "));
  EXPECT_THAT(message, HasSubstr("undefined"));
}

TEST(ParseRecipeTemplate, CollectsVariablesLenientlyAndKeepsPlaceholdersInTheRecipe) {
  auto parsed = parse_recipe_template(
      recipe_text("{{ topic }} {% if flag %}{{ user.name }}{% endif %} {% for i in items %}{{ i }}{% endfor %}"),
      std::nullopt);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->variables(), (std::set<std::string>{"flag", "items", "topic", "user.name"}));
  EXPECT_THAT(parsed->recipe().prompt.value_or(""), HasSubstr("{{ topic }}"));
}

TEST(ParseRecipeTemplate, PassesEngineAndReaderErrorsOn) {
  // A placeholder over two lines reaches the engine unprotected.
  auto broken = parse_recipe_template("title: T\ndescription: D\nprompt: \"{{ .A\n}}\"\n", std::nullopt);
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), HasSubstr("syntax error"));
  // No value is given while collecting: an attribute of one is collected,
  // not refused; the render with the values is what needs it.
  auto lookup = parse_recipe_template(recipe_text("{{ a.b.c }}"), std::nullopt);
  ASSERT_TRUE(lookup) << lookup.error().message();
  EXPECT_EQ(lookup->variables(), (std::set<std::string>{"a.b.c"}));
  // Reading a recipe renders it once: one that would loop for ever is refused.
  auto spin = parse_recipe_template(
      recipe_text("{% for a in range(100000) %}{% for b in range(100000) %}{% endfor %}{% endfor %}"), std::nullopt);
  ASSERT_FALSE(spin);
  EXPECT_THAT(spin.error().message(), HasSubstr("render too long: at most 10000000 loop iterations"));
  auto no_title = parse_recipe_template("description: D\nprompt: p\n", std::nullopt);
  ASSERT_FALSE(no_title);
  EXPECT_EQ(no_title.error().message(), Recipe::from_content("description: D\nprompt: p\n").error().message());
}

TEST(ParseRecipeContent, DropsTheEnvironment) {
  auto content = parse_recipe_content(recipe_text("{{ a }}"), std::nullopt);
  ASSERT_TRUE(content);
  EXPECT_EQ(content->first.title, "T");
  EXPECT_EQ(content->second, (std::set<std::string>{"a"}));
}

class RecipeIncludes : public ::testing::Test {
 protected:
  void SetUp() override {
    fakes::write_file(tmp_ / "outside.yaml", "secret");
    fakes::write_file(dir_ / "parts" / "common.yaml", "prompt: \"Hello {{ who }}\"\n");
    fakes::write_file(dir_ / "parts" / "when.yaml", "prompt: \"late\"\n");
    fs::create_symlink(tmp_ / "outside.yaml", dir_ / "leak.yaml");
    fs::create_symlink(dir_ / "parts" / "common.yaml", dir_ / "alias.yaml");
  }

  std::string recipe_including(std::string_view name) {
    return "title: T\ndescription: D\n{% include '" + std::string(name) + "' %}\n";
  }
  std::optional<std::string> dir() const { return dir_.string(); }

  fakes::TempDir tmp_;
  fs::path dir_ = tmp_ / "recipes";
};

TEST_F(RecipeIncludes, RendersIncludedFilesFromTheRecipeDirectory) {
  const std::string text = recipe_including("parts/common.yaml");
  auto parsed = parse_recipe_template(text, dir());
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->variables(), (std::set<std::string>{"who"}));
  // The structure is read from the assembled text, placeholders rendered away.
  EXPECT_EQ(parsed->recipe().prompt, "Hello ");
  EXPECT_EQ(render_prompt(text, {{"who", "you"}}, dir()), "Hello you");
  // A link that stays inside the directory is followed.
  EXPECT_EQ(render_prompt(recipe_including("alias.yaml"), {{"who", "me"}}, dir()), "Hello me");
}

TEST_F(RecipeIncludes, RefusesNamesLeavingTheDirectory) {
  fs::create_directories(dir_ / "sub");
  for (const std::string name : {"../outside.yaml", "/etc/hosts", "leak.yaml", "sub/../../outside.yaml"}) {
    auto parsed = parse_recipe_template(recipe_including(name), dir());
    ASSERT_FALSE(parsed) << name;
    EXPECT_THAT(parsed.error().message(), HasSubstr("template path must stay within the recipe directory")) << name;
  }
}

TEST_F(RecipeIncludes, MissingTemplatesAndUnreadableFiles) {
  auto missing = parse_recipe_template(recipe_including("nope.yaml"), dir());
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().message(), HasSubstr("template not found"));
  auto no_dir = parse_recipe_template(recipe_including("parts/common.yaml"), std::nullopt);
  ASSERT_FALSE(no_dir);
  EXPECT_THAT(no_dir.error().message(), HasSubstr("template not found"));
  auto gone_dir = parse_recipe_template(recipe_including("parts/common.yaml"), (tmp_ / "gone").string());
  ASSERT_FALSE(gone_dir);
  EXPECT_THAT(gone_dir.error().message(), HasSubstr("template not found"));

  // Neither a named pipe nor a file past 1 MiB holds or floods the engine.
  ASSERT_EQ(::mkfifo((dir_ / "pipe.yaml").c_str(), 0600), 0);
  fakes::write_file(dir_ / "big.yaml", std::string(1048577, 'a'));
  fakes::write_file(dir_ / "latin1.yaml", "caf\xe9");
  for (const std::string name : {"pipe.yaml", "big.yaml", "latin1.yaml", "parts"}) {
    auto parsed = parse_recipe_template(recipe_including(name), dir());
    ASSERT_FALSE(parsed) << name;
    EXPECT_THAT(parsed.error().message(), HasSubstr("could not read template")) << name;
  }
  fakes::write_file(dir_ / "full.yaml", "prompt: x\n#" + std::string(1048576 - 12, 'a') + "\n");
  EXPECT_TRUE(parse_recipe_template(recipe_including("full.yaml"), dir()));
}

TEST_F(RecipeIncludes, RenderingLoadsNothingPreparationDidNotReach) {
  const std::string text =
      "title: T\ndescription: D\n{% if late %}{% include 'parts/when.yaml' %}{% else %}prompt: early{% endif %}\n";
  EXPECT_EQ(render_prompt(text, {{"late", ""}}, dir()), "early");
  const std::string message = render_prompt(text, {{"late", "yes"}}, dir());
  EXPECT_THAT(message, StartsWith("Failed to render the recipe "));
  EXPECT_THAT(message, HasSubstr("template not found"));
}

TEST_F(RecipeIncludes, ExtendsAndImportsLoadFromTheDirectoryToo) {
  fakes::write_file(dir_ / "base.yaml", "title: T\ndescription: D\nprompt: \"{% block p %}{% endblock %}\"\n");
  fakes::write_file(dir_ / "macros.j2", "{% macro greet(n) %}Hi {{ n }}{% endmacro %}");
  const std::string text =
      "{% extends 'base.yaml' %}{% block p %}{% import 'macros.j2' as m %}{{ m.greet(name) }}{% endblock %}";
  auto parsed = parse_recipe_template(text, dir());
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_TRUE(parsed->variables().contains("name"));
  EXPECT_EQ(render_prompt(text, {{"name", "Ann"}}, dir()), "Hi Ann");
}

}  // namespace
}  // namespace nuvex::recipe
