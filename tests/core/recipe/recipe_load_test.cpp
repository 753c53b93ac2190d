#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "core/recipe/read_recipe_file.hpp"
#include "core/recipe/recipe.hpp"
#include "core/recipe/recipe_builder.hpp"
#include "core/recipe/recipe_error.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::recipe {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::vector<std::string> extension_names(const Recipe& r) {
  std::vector<std::string> out;
  if (r.extensions) {
    for (const auto& e : *r.extensions) out.push_back(e.name());
  }
  return out;
}

TEST(RecipeFromContent, ReadsYamlAndJsonAlikeAndUnwrapsTheRecipeKey) {
  auto yaml = Recipe::from_content("title: t\ndescription: d\nprompt: p\n");
  auto json = Recipe::from_content(R"({"title": "t", "description": "d", "prompt": "p"})");
  auto wrapped = Recipe::from_content("other: 1\nrecipe:\n  title: t\n  description: d\n  prompt: p\n");
  ASSERT_TRUE(yaml && json && wrapped);
  EXPECT_EQ(*yaml, *json);
  EXPECT_EQ(*yaml, *wrapped);

  // An unquoted number is text at the top level, refused inside the wrapper
  // (where the message has no path either).
  auto plain = Recipe::from_content("title: 5\ndescription: d\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->title, "5");
  auto inside = Recipe::from_content("recipe:\n  title: 5\n  description: d\n");
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().message(), "invalid type: integer `5`, expected a string");
}

TEST(RecipeFromContent, ErrorsLoseTheirPlace) {
  const std::pair<const char*, const char*> cases[] = {
      {"description: d\n", "missing field `title`"},
      {"title: t\ndescription: d\nsub_recipes:\n  - name: n\n", "sub_recipes[0]: missing field `path`"},
  };
  for (const auto& [text, message] : cases) {
    auto r = Recipe::from_content(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
  auto broken = Recipe::from_content("title: [unclosed\n");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().find(" at line"), std::string::npos) << broken.error().message();
  EXPECT_EQ(strip_error_location("bad thing at line 3 column 4"), "bad thing");
  EXPECT_EQ(strip_error_location("no place"), "no place");
}

TEST(RecipeFromContent, AddsTheImplicitExtensions) {
  const std::string head = "title: t\ndescription: d\nprompt: p\n";
  struct Case {
    std::string extra;
    std::vector<std::string> names;
  };
  const Case cases[] = {
      {"extensions:\n  - {type: builtin, name: developer}\n", {"developer", "analyze"}},
      {"extensions:\n  - {type: stdio, name: developer, cmd: x, args: []}\n", {"developer"}},
      {"extensions:\n  - {type: builtin, name: developer}\n  - {type: stdio, name: analyze, cmd: x, args: []}\n",
       {"developer", "analyze"}},
      {"extensions: []\n", {}},
      {"sub_recipes:\n  - {name: s, path: s.yaml}\n", {"summon"}},
      {"sub_recipes: []\n", {"summon"}},
      {"sub_recipes: []\nextensions:\n  - {type: stdio, name: summon, cmd: x, args: []}\n", {"summon"}},
      {"sub_recipes: []\nextensions:\n  - {type: builtin, name: developer}\n", {"developer", "analyze", "summon"}},
  };
  for (const auto& c : cases) {
    auto r = Recipe::from_content(head + c.extra);
    ASSERT_TRUE(r) << c.extra << r.error().message();
    EXPECT_EQ(extension_names(*r), c.names) << c.extra;
  }
  auto added = Recipe::from_content(head + cases[0].extra);
  const auto* analyze = added->extensions->back().as<config::ExtensionConfig::Platform>();
  ASSERT_NE(analyze, nullptr);
  EXPECT_EQ(analyze->description, "");
  EXPECT_FALSE(analyze->bundled);
  // Written back, the recipe keeps them.
  EXPECT_EQ(*Recipe::from_content(*added->to_yaml()), *added);
  EXPECT_FALSE(Recipe::from_content("title: t\ndescription: d\nprompt: p\n")->extensions);
}

TEST(RecipeSecurityWarnings, FindsATagCharacterInAnyText) {
  const std::string tag = "\xF3\xA0\x81\x81";    // U+E0041
  const std::string last = "\xF3\xA0\x81\xBF";   // U+E007F
  const std::string after = "\xF3\xA0\x82\x80";  // U+E0080, outside the block
  auto with = [](std::string extra) { return *Recipe::from_content("title: t\ndescription: d\nprompt: p\n" + extra); };
  EXPECT_FALSE(with("").check_for_security_warnings());
  EXPECT_TRUE(with("instructions: \"a" + tag + "\"\n").check_for_security_warnings());
  EXPECT_TRUE(with("activities: [\"x" + last + "\"]\n").check_for_security_warnings());
  EXPECT_FALSE(with("activities: [\"x" + after + "\"]\n").check_for_security_warnings());
  // Beyond the instructions, prompt and activities too.
  EXPECT_TRUE(
      Recipe::from_content("title: \"t" + tag + "\"\ndescription: d\nprompt: p\n")->check_for_security_warnings());
  EXPECT_TRUE(
      with("parameters:\n  - {key: k, input_type: string, requirement: required, description: \"d" + tag + "\"}\n")
          .check_for_security_warnings());
  EXPECT_TRUE(with("retry:\n  max_retries: 1\n  checks:\n    - {type: shell, command: \"true" + tag + "\"}\n")
                  .check_for_security_warnings());
}

TEST(RecipeBuilderTest, RefusesTheFirstMissingField) {
  EXPECT_EQ(RecipeBuilder().build().error().message(), "Title is required");
  EXPECT_EQ(RecipeBuilder().title("t").build().error().message(), "Description is required");
  EXPECT_EQ(RecipeBuilder().title("t").description("d").build().error().message(),
            "At least one of 'prompt' or 'instructions' is required");
  auto built = RecipeBuilder().title("x").title("t").description("d").instructions("i").build();
  ASSERT_TRUE(built);
  EXPECT_EQ(built->title, "t");
  EXPECT_EQ(built->version, "1.0.0");
  EXPECT_EQ(built->instructions, "i");
  EXPECT_FALSE(built->prompt);
  EXPECT_EQ(to_string(RecipeParameterRequirement::UserPrompt), "user_prompt");
  EXPECT_EQ(to_string(RecipeParameterInputType::Select), "select");
}

TEST(RecipeErrorTest, Displays) {
  EXPECT_EQ(RecipeError::missing_parameters({"a", "b\"c"}).message(), R"(Missing required parameters: ["a", "b\"c"])");
  const auto invalid = RecipeError::invalid_recipe(base::Error("inner").context("outer"));
  EXPECT_EQ(invalid.message(), "Invalid recipe: outer");
  EXPECT_EQ(invalid.to_error().find<RecipeError>()->kind(), RecipeError::Kind::InvalidRecipe);
}

TEST(ReadRecipeFile, ReadsByNameInTheCanonicalFolder) {
  fakes::TempDir dir("recipe-file");
  write(dir / "real" / "r.yaml", "title: t\n");
  fs::create_directory_symlink(dir / "real", dir / "via");
  auto file = read_recipe_file(dir / "via" / "r.yaml");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->content, "title: t\n");
  EXPECT_EQ(file->parent_dir, fs::canonical(dir / "real"));
  EXPECT_EQ(file->file_path, fs::canonical(dir / "real") / "r.yaml");

  // No folder part: the current directory.
  const fs::path cwd = fs::current_path();
  fs::current_path(dir / "real");
  auto here = read_recipe_file("r.yaml");
  fs::current_path(cwd);
  ASSERT_TRUE(here);
  EXPECT_EQ(here->parent_dir, fs::canonical(dir / "real"));

  fs::create_symlink(dir / "real" / "r.yaml", dir / "real" / "link.yaml");
  write(dir / "real" / "big.yaml", std::string(1048577, 'a'));
  const std::pair<fs::path, std::string> failures[] = {
      {dir / "missing" / "r.yaml", "Failed to resolve recipe directory " + (dir / "missing").string() + ": "},
      {dir / "real" / "..", "Recipe path has no file name: "},
      {dir / "real" / "link.yaml", "Failed to read recipe file " + (dir / "real" / "link.yaml").string() + ": "},
      {dir / "real" / "big.yaml", "Failed to read recipe file "},
      {dir / "real" / "none.yaml", "Failed to read recipe file "},
  };
  for (const auto& [path, prefix] : failures) {
    auto r = read_recipe_file(path);
    ASSERT_FALSE(r) << path;
    EXPECT_TRUE(r.error().message().starts_with(prefix)) << r.error().message();
  }
  auto loaded = Recipe::from_file_path(dir / "real" / "none.yaml");
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().message().starts_with("Failed to read recipe file ")) << loaded.error().message();
}

TEST(ReadRecipeFile, ExpandsOnlyALeadingTildeSlash) {
  fakes::TempDir home("recipe-home");
  testing::ScopedEnv env("HOME", home.path().c_str());
  EXPECT_EQ(convert_path_with_tilde_expansion("~/notes.txt"), home / "notes.txt");
  for (const char* kept : {"~", "~user/x", "a/~/b", "/~/x"}) EXPECT_EQ(convert_path_with_tilde_expansion(kept), kept);

  write(home / "notes.txt", "line one\nline two");
  EXPECT_EQ(*read_parameter_file_content("~/notes.txt"), "line one\nline two");
  auto missing = read_parameter_file_content("~/none.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "Failed to read parameter file " + (home / "none.txt").string() + ": No such file or directory");
}

TEST(ResolveSubRecipePath, CanonicalisesAgainstTheRecipeFolder) {
  fakes::TempDir dir("sub-recipe");
  write(dir / "sub" / "x.yaml", "");
  const fs::path canonical = fs::canonical(dir / "sub" / "x.yaml");
  EXPECT_EQ(*resolve_sub_recipe_path("sub/x.yaml", dir.path()), canonical.string());
  EXPECT_EQ(*resolve_sub_recipe_path((dir / "sub" / ".." / "sub" / "x.yaml").string(), "/nowhere"), canonical.string());
  fs::create_symlink(dir / "gone", dir / "dangling.yaml");
  for (const char* missing : {"none.yaml", "dangling.yaml"}) {
    auto r = resolve_sub_recipe_path(missing, dir.path());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Invalid recipe: Sub-recipe file does not exist: " + (dir / missing).string());
  }
}

}  // namespace
}  // namespace nuvex::recipe
