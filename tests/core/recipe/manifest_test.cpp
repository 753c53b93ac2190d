#include "core/recipe/manifest.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/recipe/local_recipes.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::recipe {
namespace {

namespace fs = std::filesystem;

TEST(ShortIdFromPath, MatchesTheOracleAndIsSixteenHexDigits) {
  // From tests/fixtures/recipe_library/make_short_ids.py.
  const std::pair<const char*, const char*> ids[] = {
      {"/home/user/.config/nuvex/recipes/daily-report.yaml", "118171159b30c3ce"},
      {"recipes/standup.yaml", "c0aa377b79a10a04"},
      {"", "30406ea523c53def"},
      {"/u/p/.nuvex/recipes/caf\u00e9.json", "78ff175861f73577"},
  };
  for (const auto& [path, id] : ids) EXPECT_EQ(short_id_from_path(path), id) << path;
}

void set_mtime(const fs::path& path, std::int64_t seconds, long nanos) {
  const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

class ManifestTest : public fakes::SettingsRootTest {
 protected:
  ManifestTest() : fakes::SettingsRootTest({"NUVEX_RECIPE_PATH"}), saved_cwd_(fs::current_path()) {
    fs::create_directories(project());
    fs::current_path(project());
  }
  ~ManifestTest() override { fs::current_path(saved_cwd_); }

  static fs::path project() { return fs::weakly_canonical(fakes::SettingsRoot::home() / "p"); }
  static fs::path library() { return project() / ".nuvex" / "recipes"; }

 private:
  fs::path saved_cwd_;
};

TEST_F(ManifestTest, ComeNewestFirstWithTheirTimeIdAndResolvedSubRecipes) {
  const std::string sub_recipes =
      "sub_recipes:\n"
      "  - name: here\n    path: subs/here.yaml\n"
      "  - name: gone\n    path: subs/gone.yaml\n";
  fakes::write_file(library() / "subs" / "here.yaml", "title: s\ndescription: d\nprompt: p\n");
  fakes::write_file(library() / "old.yaml", "title: old\ndescription: d\nprompt: p\n" + sub_recipes);
  fakes::write_file(library() / "new.json", R"({"title": "new", "description": "d", "prompt": "p"})");
  fakes::write_file(library() / "tie-a.yaml", "title: tie-a\ndescription: d\nprompt: p\n");
  fakes::write_file(library() / "tie-b.yaml", "title: tie-b\ndescription: d\nprompt: p\n");
  // 2026-01-02T03:04:05Z and later.
  set_mtime(library() / "old.yaml", 1767323045, 0);
  set_mtime(library() / "new.json", 1767323045, 120000000);
  set_mtime(library() / "tie-a.yaml", 1767323045, 1000);
  set_mtime(library() / "tie-b.yaml", 1767323045, 1000);

  const auto manifests = list_recipe_file_manifests();
  ASSERT_EQ(manifests.size(), 4u);
  EXPECT_EQ(manifests[0].recipe.title, "new");
  EXPECT_EQ(manifests[0].last_modified, "2026-01-02T03:04:05.120+00:00");
  EXPECT_EQ(manifests[1].last_modified, "2026-01-02T03:04:05.000001+00:00");
  EXPECT_EQ(manifests[2].last_modified, manifests[1].last_modified);
  EXPECT_EQ(manifests[3].recipe.title, "old");
  EXPECT_EQ(manifests[3].last_modified, "2026-01-02T03:04:05+00:00");
  // Equal times keep the listing order.
  std::vector<std::string> listed;
  for (const auto& [path, recipe] : list_local_recipes()) {
    if (recipe.title.starts_with("tie")) listed.push_back(recipe.title);
  }
  EXPECT_EQ((std::vector<std::string>{manifests[1].recipe.title, manifests[2].recipe.title}), listed);

  const RecipeFileManifest& old = manifests[3];
  EXPECT_EQ(old.file_path, library() / "old.yaml");
  EXPECT_EQ(old.id, short_id_from_path(old.file_path.string()));
  EXPECT_EQ(list_recipe_file_manifests()[3].id, old.id);
  ASSERT_TRUE(old.recipe.sub_recipes);
  EXPECT_EQ((*old.recipe.sub_recipes)[0].path, (fs::canonical(library()) / "subs" / "here.yaml").string());
  EXPECT_EQ((*old.recipe.sub_recipes)[1].path, "subs/gone.yaml");

  auto loaded = load_recipe_from_path(library() / "old.yaml");
  ASSERT_TRUE(loaded) << loaded.error().message();
  EXPECT_EQ(*loaded, old.recipe);
  auto missing = load_recipe_from_path(library() / "none.yaml");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("Failed to read recipe file ")) << missing.error().message();
}

TEST(ResolveRecipeSubRecipePaths, LeavesARecipeFileWithoutAFolderAlone) {
  Recipe recipe;
  SubRecipe sub_recipe;
  sub_recipe.name = "s";
  sub_recipe.path = ".";
  recipe.sub_recipes = std::vector<SubRecipe>{sub_recipe};
  resolve_recipe_sub_recipe_paths(recipe, "r.yaml");
  EXPECT_EQ((*recipe.sub_recipes)[0].path, ".");
}

}  // namespace
}  // namespace nuvex::recipe
