#include "core/nuvex_apps/cache.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>


#include "base/file.hpp"
#include "base/record.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::nuvex_apps {
namespace {

namespace fs = std::filesystem;
using fakes::TempDir;

NuvexApp app_of(std::string name, std::vector<std::string> servers) {
  NuvexApp app;
  app.resource.uri = "ui://demo/" + name;
  app.resource.name = std::move(name);
  app.resource.mime_type = std::string(kAppMimeType);
  app.resource.text = "<p>page</p>";
  app.mcp_servers = std::move(servers);
  return app;
}

std::vector<std::string> names_of(const std::vector<NuvexApp>& apps) {
  std::vector<std::string> names;
  for (const auto& app : apps) names.push_back(app.resource.name);
  std::sort(names.begin(), names.end());
  return names;
}

class McpAppCacheTest : public ::testing::Test {
 protected:
  TempDir tmp{"app-cache"};
  fs::path dir = tmp.path() / "cache";
};

TEST_F(McpAppCacheTest, MissingFolderListsOnlyTheClockAndOpeningWritesItsKeyedFile) {
  auto listed = McpAppCache::open_in(tmp.path() / "never" / "made");
  fs::remove_all(tmp.path() / "never");
  auto apps = listed.list_apps();
  ASSERT_TRUE(apps) << apps.error().message();
  ASSERT_EQ(apps->size(), 1u);
  const NuvexApp& clock = apps->front();
  EXPECT_EQ(clock.resource.uri, "ui://apps/clock");
  EXPECT_EQ(clock.resource.name, "clock");
  EXPECT_EQ(clock.resource.description, "Swiss Railway Clock");
  EXPECT_EQ(clock.window, (WindowProps{300, 300, false}));
  EXPECT_EQ(clock.mcp_servers, std::vector<std::string>{"apps"});
  EXPECT_TRUE(clock.prd && !clock.prd->empty());
  EXPECT_FALSE(clock.deletable);

  McpAppCache::open_in(dir);
  const auto files = fakes::list_dir(dir);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files.front(), "apps_d30ed0daf9007346566e54f46cd346e138cc959e5bc14be3972a058a24274fb1.json");
}

TEST_F(McpAppCacheTest, OpeningLeavesAnUnchangedClockFileAloneAndRepairsAnEditedOne) {
  auto cache = McpAppCache::open_in(dir);
  const fs::path clock = cache.app_path("apps", "ui://apps/clock");
  struct stat before {};
  ASSERT_EQ(::stat(clock.c_str(), &before), 0);
  McpAppCache::open_in(dir);
  struct stat after {};
  ASSERT_EQ(::stat(clock.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino) << "an unchanged Clock file is rewritten";

  const std::string original = fakes::read_file(clock);
  std::string edited = original;
  const auto at = edited.find("Swiss Railway Clock");
  ASSERT_NE(at, std::string::npos);
  edited.replace(at, std::string_view("Swiss Railway Clock").size(), "Edited");
  fakes::write_file(clock, edited);
  // Listing serves the built-in Clock whatever the file says.
  auto apps = cache.list_apps();
  ASSERT_TRUE(apps);
  ASSERT_EQ(apps->size(), 1u);
  EXPECT_EQ(apps->front().resource.description, "Swiss Railway Clock");
  McpAppCache::open_in(dir);
  EXPECT_EQ(fakes::read_file(clock), original);
}

TEST_F(McpAppCacheTest, MultiServerAppIsOneFilePerServerAndGoesWithEitherServer) {
  auto cache = McpAppCache::open_in(dir);
  const NuvexApp shared = app_of("board", {"a", "b"});
  ASSERT_TRUE(cache.store_app(shared));
  ASSERT_TRUE(cache.store_app(app_of("solo", {"c"})));
  auto stored = base::read_json_text<NuvexApp>(fakes::read_file(cache.app_path("b", "ui://demo/board")));
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, shared);
  EXPECT_EQ(names_of(*cache.list_apps()), (std::vector<std::string>{"board", "board", "clock", "solo"}));

  auto removed = cache.delete_extension_apps("a");
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(names_of(*cache.list_apps()), (std::vector<std::string>{"clock", "solo"}));
  EXPECT_EQ(*cache.delete_extension_apps("apps"), 0u);
  EXPECT_TRUE(fs::exists(cache.app_path("apps", "ui://apps/clock")));
}

TEST_F(McpAppCacheTest, StoringSkipsServerlessAppsAndTheClockPair) {
  auto cache = McpAppCache::open_in(dir);
  ASSERT_TRUE(cache.store_app(app_of("orphan", {})));
  NuvexApp fake_clock = app_of("clock", {"apps", "other"});
  fake_clock.resource.uri = "ui://apps/clock";
  fake_clock.resource.description = "not the clock";
  const std::string clock_text = fakes::read_file(cache.app_path("apps", "ui://apps/clock"));
  ASSERT_TRUE(cache.store_app(fake_clock));
  EXPECT_EQ(fakes::read_file(cache.app_path("apps", "ui://apps/clock")), clock_text);
  EXPECT_TRUE(fs::exists(cache.app_path("other", "ui://apps/clock")));
  // The copy under "other" lists "apps" too, so it is served as the built-in Clock.
  auto apps = cache.list_apps();
  ASSERT_TRUE(apps);
  EXPECT_EQ(names_of(*apps), (std::vector<std::string>{"clock", "clock"}));
  for (const auto& app : *apps) EXPECT_EQ(app.resource.description, "Swiss Railway Clock");
}

TEST_F(McpAppCacheTest, DeleteRefusesTheClockAndReportsMissingPairs) {
  auto cache = McpAppCache::open_in(dir);
  auto clock = cache.delete_app("apps", "ui://apps/clock");
  ASSERT_FALSE(clock);
  EXPECT_EQ(clock.error().message(), "Cannot delete bundled default app");
  EXPECT_EQ(base::file_error_code(clock.error()), std::errc::permission_denied);
  auto missing = cache.delete_app("srv", "ui://demo/none");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "App not found in cache: srv::ui://demo/none");
  EXPECT_EQ(base::file_error_code(missing.error()), std::errc::no_such_file_or_directory);

  ASSERT_TRUE(cache.store_app(app_of("notes", {"srv"})));
  ASSERT_TRUE(cache.delete_app("srv", "ui://demo/notes"));
  EXPECT_FALSE(fs::exists(cache.app_path("srv", "ui://demo/notes")));
}

TEST_F(McpAppCacheTest, ForeignAndBrokenFilesNeverFailAListing) {
  auto cache = McpAppCache::open_in(dir);
  ASSERT_TRUE(cache.store_app(app_of("notes", {"srv"})));
  fakes::write_file(dir / "notes.txt", "{not an app");
  fakes::write_file(dir / "broken.json", "{\"uri\": ");
  fakes::write_file(dir / "wrong.json", "[1, 2]");
  auto apps = cache.list_apps();
  ASSERT_TRUE(apps) << apps.error().message();
  EXPECT_EQ(names_of(*apps), (std::vector<std::string>{"clock", "notes"}));
  EXPECT_EQ(*cache.delete_extension_apps("srv"), 1u);
  EXPECT_TRUE(fs::exists(dir / "broken.json"));
}

TEST_F(McpAppCacheTest, RestoreReplacesOnlyTheAppsExtensionsClock) {
  NuvexApp served = app_of("clock", {"other", "apps"});
  served.resource.uri = "ui://apps/clock";
  NuvexApp elsewhere = app_of("clock", {"other"});
  elsewhere.resource.uri = "ui://apps/clock";
  std::vector<NuvexApp> apps{served, elsewhere, app_of("notes", {"apps"})};
  McpAppCache::restore_bundled_default_apps(apps);
  EXPECT_EQ(apps[0], *McpAppCache::bundled_default_app("ui://apps/clock"));
  EXPECT_EQ(apps[1], elsewhere);
  EXPECT_EQ(apps[2].resource.name, "notes");
  EXPECT_FALSE(McpAppCache::bundled_default_app("ui://apps/notes"));
}

TEST(McpAppCacheRoot, OpenUsesTheConfigFolder) {
  fakes::SettingsRoot root;
  auto cache = McpAppCache::open();
  EXPECT_EQ(cache.dir().filename(), "mcp-apps-cache");
  EXPECT_TRUE(cache.dir().native().starts_with(root.path().native()));
  EXPECT_TRUE(fs::exists(cache.app_path("apps", "ui://apps/clock")));
}

}  // namespace
}  // namespace nuvex::nuvex_apps
