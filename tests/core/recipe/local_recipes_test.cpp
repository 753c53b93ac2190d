#include "core/recipe/local_recipes.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "core/recipe/recipe.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "store/config/paths.hpp"

namespace nuvex::recipe {
namespace {

namespace fs = std::filesystem;

std::string recipe_text(std::string_view title) {
  return "title: " + std::string(title) + "\ndescription: d\nprompt: p\n";
}

// A project at `<home>/p`, made the current folder while the test runs.
class LocalRecipesTest : public fakes::SettingsRootTest {
 protected:
  LocalRecipesTest() : fakes::SettingsRootTest({"NUVEX_RECIPE_PATH"}), saved_cwd_(fs::current_path()) {
    fs::create_directories(project());
    fs::current_path(project());
  }
  ~LocalRecipesTest() override { fs::current_path(saved_cwd_); }

  static fs::path home() { return fs::canonical(fakes::SettingsRoot::home()); }
  static fs::path project() { return fakes::SettingsRoot::home() / "p"; }
  static fs::path config_recipes() { return config::Paths::config_dir() / "recipes"; }

 private:
  fs::path saved_cwd_;
};

TEST_F(LocalRecipesTest, FoldersComeUserFirstThenProjectEachOnceAtItsFirstPlace) {
  const fs::path extra = home() / "extra";
  fs::create_directories(extra);
  fs::create_directories(config_recipes());
  fs::create_directory_symlink(config_recipes(), home() / "config-link");
  fs::create_directories(project() / ".nuvex" / "recipes");
  // An empty piece, a folder reached again through a link, and the project
  // folder named by the user: each keeps the first place it is reached at.
  const std::string value = extra.string() + "::" + (home() / "config-link").string() + ":" + project().string();
  testing::ScopedEnv recipe_path("NUVEX_RECIPE_PATH", value.c_str());

  const fs::path p = fs::canonical(project());
  const std::vector<fs::path> expected = {extra,
                                          "",
                                          fs::canonical(config_recipes()),
                                          p,
                                          fakes::SettingsRoot::home() / ".agents" / "recipes",
                                          p / ".nuvex" / "recipes",
                                          p / ".agents" / "recipes"};
  EXPECT_EQ(local_recipe_dirs(), expected);
  EXPECT_EQ(get_recipe_library_dir(true), config_recipes());
  EXPECT_EQ(get_recipe_library_dir(false), p / ".nuvex" / "recipes");
}

TEST_F(LocalRecipesTest, UsersRecipeWinsOverTheProjectsWhereverEitherSorts) {
  struct Case {
    const char* name;
    fs::path user_dir;     // under the home folder
    fs::path project_dir;  // under the project
    bool in_recipe_path;
  };
  // /u/.agents/recipes sorts before /u/p; /u/zz sorts after it.
  const Case cases[] = {
      {"home agents folder before the project's library", home() / ".agents" / "recipes",
       fs::canonical(project()) / ".nuvex" / "recipes", false},
      {"recipe path folder sorting after the project itself", home() / "zz", fs::canonical(project()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fakes::write_file(c.user_dir / "x.yaml", recipe_text("user"));
    fakes::write_file(c.project_dir / "x.yaml", recipe_text("project"));
    std::optional<testing::ScopedEnv> recipe_path;
    if (c.in_recipe_path) recipe_path.emplace("NUVEX_RECIPE_PATH", c.user_dir.c_str());

    ::testing::internal::CaptureStderr();
    auto file = load_local_recipe_file("x");
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(file) << file.error().message();
    EXPECT_EQ(file->file_path, c.user_dir / "x.yaml");
    EXPECT_EQ(err, "warning: recipe 'x' is also in " + c.project_dir.string() + "; using " +
                       (c.user_dir / "x.yaml").string() + "\n");

    // Listing follows the same order.
    auto listed = list_local_recipes();
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].second.title, "user");
    EXPECT_EQ(listed[1].second.title, "project");

    // Alone in the project, it is found there without a word.
    fs::remove(c.user_dir / "x.yaml");
    ::testing::internal::CaptureStderr();
    auto alone = load_local_recipe_file("x");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_TRUE(alone);
    EXPECT_EQ(alone->file_path, c.project_dir / "x.yaml");
    fs::remove(c.project_dir / "x.yaml");
  }
}

TEST_F(LocalRecipesTest, NameLookupTakesYamlFirstAndRefusesPathsAndOtherExtensions) {
  const fs::path lib = fs::canonical(project()) / ".nuvex" / "recipes";
  fakes::write_file(lib / "x.yaml", recipe_text("yaml"));
  fakes::write_file(lib / "x.json", R"({"title": "json", "description": "d", "prompt": "p"})");
  fakes::write_file(lib / "j.json", R"({"title": "json", "description": "d", "prompt": "p"})");
  fakes::write_file(project() / "direct.yaml", recipe_text("direct"));

  auto x = load_local_recipe_file("x");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->file_path, lib / "x.yaml");
  EXPECT_EQ(x->parent_dir, lib);
  auto j = load_local_recipe_file("j");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->file_path, lib / "j.json");
  // A name with ".yaml" is a path, read against the current folder.
  auto direct = load_local_recipe_file("direct.yaml");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->file_path, fs::canonical(project()) / "direct.yaml");
  auto missing_path = load_local_recipe_file("sub/none.yaml");
  ASSERT_FALSE(missing_path);
  EXPECT_TRUE(missing_path.error().message().starts_with("Failed to resolve recipe directory sub: "));

  for (const char* name : {"x.yml", "sub/x", "sub\\x", "./x", "~/x", ".x", "x.txt"}) {
    auto refused = load_local_recipe_file(name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error().message(), "Recipe file " + std::string(name) + " is not a json or yaml file");
  }

  auto none = load_local_recipe_file("nope");
  ASSERT_FALSE(none);
  std::string dirs;
  for (const fs::path& dir : local_recipe_dirs()) dirs += (dirs.empty() ? "" : ":") + dir.string();
  EXPECT_EQ(none.error().message(), "\u2139\ufe0f  Failed to retrieve nope.yaml or nope.json in " + dirs);
}

TEST_F(LocalRecipesTest, ListingTakesOnlyYamlAndJsonFilesAndLogsTheBrokenOnes) {
  const fs::path lib = fs::canonical(project()) / ".nuvex" / "recipes";
  for (const char* name : {"a.YAML", "a.yml", ".yaml", "notes.txt"}) fakes::write_file(lib / name, recipe_text(name));
  fakes::write_file(lib / "a.b.yaml", recipe_text("dotted"));
  fakes::write_file(lib / "j.json", R"({"title": "json", "description": "d", "prompt": "p"})");
  fakes::write_file(lib / "broken.yaml", "title: [\n");
  fs::create_directories(lib / "folder.yaml");
  fs::create_symlink(lib / "a.b.yaml", lib / "link.yaml");
  fs::create_symlink(lib / "gone", lib / "dangling.yaml");
  // A file where a folder is expected lists nothing and hides nothing else.
  fakes::write_file(fs::canonical(project()) / ".agents" / "recipes", "not a folder");

  base::log::Capture logs;
  auto listed = list_local_recipes();
  std::vector<std::string> names;
  for (const auto& [path, recipe] : listed) {
    EXPECT_EQ(path.parent_path(), lib);
    names.push_back(path.filename().string());
  }
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"a.b.yaml", "j.json"}));

  // A recipe file is never read through a link, so the link is reported
  // beside the file that does not parse.
  std::vector<std::string> errors;
  for (const auto& record : logs.records()) {
    if (record.level == base::log::Level::Error) errors.push_back(record.message);
  }
  std::ranges::sort(errors);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_TRUE(errors[0].starts_with("Failed to load recipe from file " + (lib / "broken.yaml").string() + ": "))
      << errors[0];
  EXPECT_TRUE(errors[1].starts_with("Failed to load recipe from file " + (lib / "link.yaml").string() + ": "))
      << errors[1];
}

TEST_F(LocalRecipesTest, SavingWithoutATargetNamesTheFileAfterTheTitle) {
  auto save = [](std::string title) {
    Recipe recipe;
    recipe.title = std::move(title);
    recipe.description = "d";
    recipe.prompt = "line one\nline two";
    return save_recipe_to_file(std::move(recipe), std::nullopt);
  };
  // The library folder does not exist yet: the first save makes it.
  const fs::path lib = config_recipes();
  for (const char* expected : {"daily-report.yaml", "daily-report-1.yaml", "daily-report-2.yaml"}) {
    auto saved = save("Daily Report!");
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_EQ(*saved, fs::canonical(lib) / expected);
  }
  auto back = Recipe::from_file_path(lib / "daily-report-1.yaml");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->title, "Daily Report!");
  EXPECT_EQ(back->prompt, "line one\nline two");

  // A dangling link holds its name as well.
  fs::create_symlink(lib / "nowhere", lib / "weekly.yaml");
  auto weekly = save("Weekly");
  ASSERT_TRUE(weekly);
  EXPECT_EQ(weekly->filename(), "weekly-1.yaml");
  EXPECT_FALSE(fs::exists(lib / "nowhere"));

  const std::pair<const char*, const char*> names[] = {
      {"", "untitled-recipe.yaml"},
      {"?!.,_", "untitled-recipe-1.yaml"},
      {"a - b", "a---b.yaml"},
      {"\u00dcn\u00efcode Test", "\u00fcn\u00efcode-test.yaml"},
      {"  Tabs\tand\u3000ideographs ", "tabs-and-ideographs.yaml"},
      {"snake_case 42", "snakecase-42.yaml"},
  };
  for (const auto& [title, file] : names) {
    auto saved = save(title);
    ASSERT_TRUE(saved) << title;
    EXPECT_EQ(saved->filename(), file) << title;
  }
}

TEST_F(LocalRecipesTest, SavingToATargetReplacesItOrFailsLeavingItAlone) {
  Recipe recipe;
  recipe.title = "t";
  recipe.description = "d";
  const fs::path target = fs::canonical(project()) / "r.yaml";
  fakes::write_file(target, "old");
  auto saved = save_recipe_to_file(recipe, target);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(*saved, target);
  auto back = Recipe::from_file_path(target);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, recipe);

  auto no_parent = save_recipe_to_file(recipe, fs::path("r.yaml"));
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().message(), "Recipe path has no parent: r.yaml");
  auto no_name = save_recipe_to_file(recipe, fs::path("/"));
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error().message(), "Recipe path has no file name: /");

  // A link at the target is refused and neither it nor what it leads to changes.
  fakes::write_file(project() / "elsewhere.yaml", "kept");
  fs::create_symlink(project() / "elsewhere.yaml", project() / "link.yaml");
  EXPECT_FALSE(save_recipe_to_file(recipe, fs::canonical(project()) / "link.yaml"));
  EXPECT_EQ(fakes::read_file(project() / "elsewhere.yaml"), "kept");
  EXPECT_TRUE(fs::is_symlink(project() / "link.yaml"));
  // The parent folder is not made.
  EXPECT_FALSE(save_recipe_to_file(recipe, fs::canonical(project()) / "missing" / "r.yaml"));
  EXPECT_FALSE(fs::exists(project() / "missing"));
}

}  // namespace
}  // namespace nuvex::recipe
