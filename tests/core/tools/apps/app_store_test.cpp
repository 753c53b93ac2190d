#include "core/tools/apps/app_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "core/nuvex_apps/clock_page.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::tools::apps {
namespace {

namespace fs = std::filesystem;

constexpr const char* kInvalid = "Invalid app name: expected a single file name";

NuvexApp app_named(std::string name, std::string body = "<p>x</p>") {
  NuvexApp app;
  app.resource.uri = "ui://apps/" + name;
  app.resource.name = std::move(name);
  app.resource.mime_type = std::string(nuvex_apps::kAppMimeType);
  app.resource.text = std::move(body);
  return app;
}

bool shows(const base::Result<NuvexApp>& app, std::string_view body) {
  return app && app->resource.text && app->resource.text->find(body) != std::string::npos;
}

std::string page_of(const NuvexApp& app) { return app.to_html().value(); }

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  return st.st_ino;
}

class AppStoreTest : public ::testing::Test {
 protected:
  AppStore open() {
    auto store = AppStore::open(dir_ / "data" / "apps");
    EXPECT_TRUE(store) << store.error().message();
    return std::move(*store);
  }
  fakes::TempDir dir_;
};

TEST_F(AppStoreTest, OpeningAnEmptyFolderWritesTheClockAndListsIt) {
  AppStore store = open();
  EXPECT_TRUE(fs::is_regular_file(store.dir() / "clock.html"));
  EXPECT_EQ(store.list_stored_apps().value(), std::vector<std::string>{"clock"});

  auto clock = store.load_app("clock");
  ASSERT_TRUE(clock) << clock.error().message();
  EXPECT_EQ(clock->resource.description, "Swiss Railway Clock");
  EXPECT_EQ(clock->window, (nuvex_apps::WindowProps{300, 300, false}));
  ASSERT_TRUE(clock->prd);
  EXPECT_TRUE(clock->prd->starts_with("# Swiss Railway Clock Widget"));
}

TEST_F(AppStoreTest, ClockIsAlwaysTheBuiltInPageAndIsRewrittenOnlyWhenMissing) {
  AppStore store = open();
  fakes::write_file(store.dir() / "clock.html", "edited by hand");
  EXPECT_EQ(open().load_app("clock")->resource.text, NuvexApp::from_html(nuvex_apps::kClockPage)->resource.text);
  EXPECT_EQ(fakes::read_file(store.dir() / "clock.html"), "edited by hand");

  fs::remove(store.dir() / "clock.html");
  open();
  EXPECT_NE(fakes::read_file(store.dir() / "clock.html"), "edited by hand");
}

TEST_F(AppStoreTest, NameTable) {
  AppStore store = open();
  for (const char* bad : {"", ".", "..", "a/b", "a\\b", "/abs", "C:", "c:notes", "a:"}) {
    auto path = store.app_path(bad);
    ASSERT_FALSE(path) << '"' << bad << '"';
    EXPECT_EQ(path.error().message(), kInvalid);
  }
  for (const char* good : {"1:notes", "my app", "Ünïcode", "...", ".hidden", "ab:"}) {
    auto path = store.app_path(good);
    ASSERT_TRUE(path) << good;
    EXPECT_EQ(*path, store.dir() / (std::string(good) + ".html"));
  }
}

TEST_F(AppStoreTest, ClockCannotBeEditedOrDeletedUnderAnyFileName) {
  AppStore store = open();
  NuvexApp disguised = app_named("clock");
  fakes::write_file(store.dir() / "timer.html", page_of(disguised));
  for (const char* name : {"clock", "timer"}) {
    auto editable = store.load_editable_app(name);
    ASSERT_FALSE(editable) << name;
    EXPECT_EQ(editable.error().message(), "Cannot modify bundled default app 'clock'");
    ASSERT_FALSE(store.delete_app(name));
  }
  EXPECT_TRUE(fs::exists(store.dir() / "timer.html"));
  EXPECT_TRUE(fs::exists(store.dir() / "clock.html"));
}

TEST_F(AppStoreTest, ListsHtmlStemsInByteOrderAndNothingElse) {
  AppStore store = open();
  for (const char* file : {"zeta.html", "Alpha.html", "beta.HTML", "gamma.htm", "notes.txt", "Zulu.html"})
    fakes::write_file(store.dir() / file, "x");
  fs::create_directory(store.dir() / "folder.html");
  EXPECT_EQ(store.list_stored_apps().value(), (std::vector<std::string>{"Alpha", "Zulu", "clock", "folder", "zeta"}));

  fs::remove_all(store.dir());
  auto listing = store.list_stored_apps();
  ASSERT_FALSE(listing);
  EXPECT_TRUE(listing.error().message().starts_with("Failed to read apps directory: No such file or directory"));
}

TEST_F(AppStoreTest, SavesUnderTheRecordsOwnNameAndReportsMissingFiles) {
  AppStore store = open();
  NuvexApp other = app_named("inner");
  fakes::write_file(store.dir() / "outer.html", page_of(other));
  auto loaded = store.load_editable_app("outer");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->resource.uri, "ui://apps/inner");
  ASSERT_TRUE(store.save_app(*loaded));
  EXPECT_TRUE(fs::exists(store.dir() / "inner.html"));

  auto missing = store.load_app("absent");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to read app file: No such file or directory (os error 2)");
  EXPECT_EQ(store.delete_app("absent").error().message(), missing.error().message());

  NuvexApp empty = app_named("empty");
  empty.resource.text.reset();
  EXPECT_EQ(store.save_app(empty).error().message(), "App has no HTML content");
  EXPECT_EQ(store.save_app(app_named("a/b")).error().message(), kInvalid);
}

TEST_F(AppStoreTest, SaveReplacesThePageInOneStepAndKeepsItsMode) {
  AppStore store = open();
  ASSERT_TRUE(store.save_app(app_named("notes", "<p>one</p>")));
  const fs::path page = store.dir() / "notes.html";
  fs::permissions(page, fs::perms(0640));
  const auto inode_before = inode_of(page);
  ASSERT_TRUE(store.save_app(app_named("notes", "<p>two</p>")));
  EXPECT_TRUE(shows(store.load_app("notes"), "<p>two</p>"));
  EXPECT_EQ(fakes::mode_of(page), 0640u);
  EXPECT_NE(inode_of(page), inode_before);
  EXPECT_EQ(fakes::list_dir(store.dir()), (std::vector<std::string>{"clock.html", "notes.html"}));
}

TEST_F(AppStoreTest, CreationRefusesLoadableNamesButOverwritesUnreadablePages) {
  AppStore store = open();
  ASSERT_TRUE(store.create_app(app_named("notes", "<p>first</p>")));
  for (const char* name : {"notes", "clock"}) {
    auto again = store.create_app(app_named(name, "<p>second</p>"));
    ASSERT_FALSE(again) << name;
    EXPECT_EQ(again.error().message(),
              "App '" + std::string(name) + "' already exists (generated name conflicts with existing app).");
  }
  EXPECT_TRUE(shows(store.load_app("notes"), "<p>first</p>"));

  fakes::write_file(store.dir() / "broken.html", "no metadata");
  ASSERT_TRUE(store.create_app(app_named("broken", "<p>fixed</p>")));
  EXPECT_TRUE(shows(store.load_app("broken"), "<p>fixed</p>"));
}

TEST_F(AppStoreTest, ConcurrentCreationsOfOneNameLeaveExactlyOneWinner) {
  AppStore store = open();
  constexpr int kThreads = 8;
  std::atomic<int> created{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      if (store.create_app(app_named("race", "<p>" + std::to_string(i) + "</p>"))) ++created;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(store.list_stored_apps().value(), (std::vector<std::string>{"clock", "race"}));
}

// A page is replaced whole: a reader in another thread never meets an empty
// or half-written page while it is saved again and again.
TEST_F(AppStoreTest, ReadersNeverSeeAPartlyWrittenPage) {
  AppStore store = open();
  ASSERT_TRUE(store.save_app(app_named("notes", std::string(64 * 1024, 'a'))));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) (void)store.save_app(app_named("notes", std::string(64 * 1024, i % 2 ? 'b' : 'c')));
    done = true;
  });
  int failures = 0;
  while (!done)
    if (!store.load_app("notes")) ++failures;
  writer.join();
  EXPECT_EQ(failures, 0);
}

TEST_F(AppStoreTest, DeleteRemovesThePage) {
  AppStore store = open();
  ASSERT_TRUE(store.save_app(app_named("notes")));
  ASSERT_TRUE(store.delete_app("notes"));
  EXPECT_FALSE(fs::exists(store.dir() / "notes.html"));
}

TEST_F(AppStoreTest, FolderThatCannotBeMadeFailsTheOpening) {
  fakes::write_file(dir_ / "file", "x");
  auto store = AppStore::open(dir_ / "file" / "apps");
  ASSERT_FALSE(store);
  EXPECT_TRUE(store.error().message().starts_with("Failed to create apps directory: ")) << store.error().message();
}

}  // namespace
}  // namespace nuvex::tools::apps
