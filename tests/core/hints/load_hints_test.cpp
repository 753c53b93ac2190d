#include "core/hints/load_hints.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/hints/git_repo.hpp"
#include "core/hints/subdirectory_hints.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "store/config/paths.hpp"

namespace nuvex::hints {
namespace {

namespace fs = std::filesystem;
using fakes::write_file;
using load_hints::GLOBAL_HINTS_HEADING;
using load_hints::PROJECT_HINTS_HEADING;

const std::vector<std::string> kDefaultNames = {".nuvexhints", "AGENTS.md"};

std::string wrap(const std::string& ref, const std::string& text) {
  return "--- Content from " + ref + " ---\n" + text + "\n--- End of " + ref + " ---";
}

class LoadHintsTest : public fakes::SettingsRootTest {
 protected:
  LoadHintsTest() : SettingsRootTest({"CONTEXT_FILE_NAMES"}) {}
  fs::path base() const { return fs::canonical(dir_.path()); }
  // A git repository at base()/r.
  fs::path repo() {
    fs::path r = base() / "r";
    fs::create_directories(r);
    testing::git(r, {"init", "-q"});
    return r;
  }
  std::string load(const fs::path& working_dir, const std::vector<std::string>& names = kDefaultNames) {
    return load_hints::load_hint_files(working_dir, names, load_hints::build_gitignore(working_dir));
  }

  fakes::TempDir dir_;
};

TEST_F(LoadHintsTest, HintFileNamesComeFromTheSetting) {
  EXPECT_EQ(load_hints::get_context_filenames(), kDefaultNames);
  {
    nuvex::testing::ScopedEnv env("CONTEXT_FILE_NAMES", R"(["HINTS.md", "AGENTS.md"])");
    EXPECT_EQ(load_hints::get_context_filenames(), (std::vector<std::string>{"HINTS.md", "AGENTS.md"}));
  }
  nuvex::testing::ScopedEnv env("CONTEXT_FILE_NAMES", "7");
  EXPECT_EQ(load_hints::get_context_filenames(), kDefaultNames);
}

TEST_F(LoadHintsTest, GitRootIsTheNearestDirectoryWithADotGitEntry) {
  fs::path r = repo();
  fs::create_directories(r / "app/sub");
  EXPECT_EQ(load_hints::find_git_root(r / "app/sub"), r);
  EXPECT_EQ(load_hints::find_git_root(r), r);
  write_file(r / "app/.git", "gitdir: elsewhere");
  EXPECT_EQ(load_hints::find_git_root(r / "app/sub"), r / "app");
  fs::create_directories(base() / "plain");
  EXPECT_EQ(load_hints::find_git_root(base() / "plain"), std::nullopt);

  using Dirs = std::vector<fs::path>;
  EXPECT_EQ(load_hints::get_local_directories(r, r / "app/sub"), (Dirs{r, r / "app", r / "app/sub"}));
  EXPECT_EQ(load_hints::get_local_directories(r, r), Dirs{r});
  EXPECT_EQ(load_hints::get_local_directories(std::nullopt, r / "app"), Dirs{r / "app"});
  EXPECT_EQ(load_hints::get_local_directories(fs::path("/elsewhere"), "/a/b"), (Dirs{"/", "/a", "/a/b"}));
}

TEST_F(LoadHintsTest, NoHintFilesGiveNoText) {
  fs::path r = repo();
  EXPECT_EQ(load(r), "");
}

TEST_F(LoadHintsTest, GlobalOnlyStartsWithALineFeedAndProjectOnlyWithItsHeading) {
  fs::path r = repo();
  write_file(config::Paths::config_dir() / ".nuvexhints", "global");
  EXPECT_EQ(load(r), std::string(GLOBAL_HINTS_HEADING) + "global");
  fs::remove(config::Paths::config_dir() / ".nuvexhints");
  write_file(r / "AGENTS.md", "project");
  EXPECT_EQ(load(r), std::string(PROJECT_HINTS_HEADING) + "project");
}

TEST_F(LoadHintsTest, SectionsAndFilesComeInOrder) {
  fs::path r = repo();
  write_file(config::Paths::config_dir() / "AGENTS.md", "g1");
  write_file(config::Paths::config_dir() / ".nuvexhints", "g0");
  write_file(config::Paths::shared_root_dir() / "AGENTS.md", "g2");
  write_file(r / "AGENTS.md", "r2");
  write_file(r / ".nuvexhints", "r1");
  write_file(r / "app/AGENTS.md", "a1");
  write_file(r / "other/AGENTS.md", "never");
  EXPECT_EQ(load(r / "app"),
            std::string(GLOBAL_HINTS_HEADING) + "g0\ng1\ng2\n\n" + std::string(PROJECT_HINTS_HEADING) + "r1\nr2\na1");

  // Without "AGENTS.md" among the names the shared agent folder is not read.
  write_file(config::Paths::config_dir() / "HINTS.md", "h");
  EXPECT_EQ(load(r / "app", {"HINTS.md"}), std::string(GLOBAL_HINTS_HEADING) + "h");
}

TEST_F(LoadHintsTest, GlobalHintsImportWithinTheirOwnFolder) {
  fs::path r = repo();
  write_file(config::Paths::config_dir() / "style.md", "style");
  write_file(config::Paths::config_dir() / "AGENTS.md", "@style.md @../secret.md");
  write_file(config::Paths::config_dir() / "../secret.md", "secret");
  EXPECT_EQ(load(r), std::string(GLOBAL_HINTS_HEADING) + wrap("style.md", "style") + " @../secret.md");
}

TEST_F(LoadHintsTest, WithoutARepositoryOnlyTheWorkingDirectoryCounts) {
  fs::path wd = base() / "plain/wd";
  write_file(base() / "plain/AGENTS.md", "parent");
  write_file(base() / "plain/up.md", "up");
  write_file(wd / "AGENTS.md", "@../up.md");
  EXPECT_EQ(load(wd), std::string(PROJECT_HINTS_HEADING) + "@../up.md");
}

TEST_F(LoadHintsTest, IgnoredFilesAreNotImportedButHintFilesAlwaysRead) {
  fs::path r = repo();
  write_file(r / ".gitignore", "private/\nAGENTS.md\n");
  write_file(r / "private/notes.md", "p");
  write_file(r / "open.md", "o");
  write_file(r / "AGENTS.md", "@private/notes.md @open.md");
  std::string expected = std::string(PROJECT_HINTS_HEADING) + "@private/notes.md " + wrap("open.md", "o");
  EXPECT_EQ(load(r), expected);
  // Reached through a link, the working directory still applies its ignore rules.
  fs::create_directory_symlink(r, base() / "link");
  EXPECT_EQ(load(base() / "link"), expected);
}

TEST_F(LoadHintsTest, IgnorePatternsAreTakenFromTheWorkingDirectory) {
  fs::path r = repo();
  write_file(r / ".gitignore", "/notes.md\n");
  write_file(r / "app/.gitignore", "[unclosed\n/open.md\n");
  write_file(r / "notes.md", "top");
  write_file(r / "app/notes.md", "app");
  write_file(r / "app/open.md", "open");
  write_file(r / "app/AGENTS.md", "@notes.md @../notes.md @open.md");
  // "/notes.md" of the root's file names the working directory's notes.md;
  // the app's file has a bad line and counts for nothing.
  EXPECT_EQ(load(r / "app"), std::string(PROJECT_HINTS_HEADING) + "@notes.md " + wrap("../notes.md", "top") + " " +
                                 wrap("open.md", "open"));
}

TEST(ResolveToParentDirTest, ParentOfThePath) {
  EXPECT_EQ(load_hints::resolve_to_parent_dir("src/lib.rs", "/w"), fs::path("/w/src"));
  EXPECT_EQ(load_hints::resolve_to_parent_dir("/etc/hosts", "/w"), fs::path("/etc"));
  EXPECT_EQ(load_hints::resolve_to_parent_dir("docs/", "/w"), fs::path("/w"));
  EXPECT_EQ(load_hints::resolve_to_parent_dir("x", "/w"), fs::path("/w"));
  EXPECT_EQ(load_hints::resolve_to_parent_dir("/", "/w"), std::nullopt);
}

class SubdirectoryHintsTest : public LoadHintsTest {
 protected:
  using Sections = std::vector<std::pair<std::string, std::string>>;
  fs::path wd() const { return base() / "wd"; }
  void SetUp() override { fs::create_directories(wd()); }
  void touch(const base::Json& args) { tracker_.record_tool_arguments(args, wd()); }
  Sections load() { return tracker_.load_new_hints(wd()); }
  std::pair<std::string, std::string> section(const fs::path& dir, const std::string& text) {
    return {"subdir_hints:" + dir.string(), "### Subdirectory Hints (" + dir.string() + ")\n" + text};
  }

  SubdirectoryHintTracker tracker_{kDefaultNames};
};

TEST_F(SubdirectoryHintsTest, PathArgumentsNoteTheirDirectory) {
  write_file(wd() / "src/.nuvexhints", "s1");
  write_file(wd() / "src/AGENTS.md", "s2");
  write_file(wd() / "AGENTS.md", "top");
  touch({{"path", "src/lib.rs"}});
  touch({{"path", "/etc/hosts"}});
  touch({{"path", "README.md"}});
  touch({{"path", (wd() / "src/other.rs").string()}});
  EXPECT_EQ(load(), Sections{section(wd() / "src", "s1\ns2")});
  EXPECT_EQ(load(), Sections{});
}

TEST_F(SubdirectoryHintsTest, CommandWordsThatLookLikePathsNoteTheirDirectory) {
  write_file(wd() / "docs/AGENTS.md", "d");
  write_file(wd() / "n/AGENTS.md", "n");
  touch({{"command", "cat -n ./docs/a.md README -x/AGENTS.md"}});
  EXPECT_EQ(load(), Sections{section(wd() / "docs", "d")});
  // An unclosed quote notes nothing of the command, the path still counts.
  touch({{"command", "cat 'n/x.md"}, {"path", 7}});
  touch({{"command", "cat 'n/x.md"}, {"path", "n/y.md"}});
  EXPECT_EQ(load(), Sections{section(wd() / "n", "n")});
  tracker_.record_tool_arguments(std::nullopt, wd());
  touch(base::Json::array({"n/x.md"}));
  EXPECT_EQ(load(), Sections{});
}

TEST_F(SubdirectoryHintsTest, EachDirectoryIsReadOnceWithItsAncestorsBelowTheWorkingDirectory) {
  write_file(wd() / "a/AGENTS.md", "a");
  write_file(wd() / "a/b/AGENTS.md", "b");
  fs::create_directories(wd() / "quiet");
  touch({{"path", "a/b/c.txt"}});
  touch({{"path", "quiet/x"}});
  EXPECT_EQ(load(), Sections{section(wd() / "a/b", "a\nb")});
  touch({{"path", "a/x.txt"}});
  touch({{"path", "a/b/d.txt"}});
  EXPECT_EQ(load(), Sections{section(wd() / "a", "a")});
  // Recorded without hint files, the directory is not read again.
  write_file(wd() / "quiet/AGENTS.md", "late");
  touch({{"path", "quiet/y"}});
  EXPECT_EQ(load(), Sections{});
}

TEST_F(SubdirectoryHintsTest, ImportsMayReachTheWholeRepository) {
  fs::path r = repo();
  fs::path wd = r / "wd";
  write_file(r / "shared.md", "shared");
  write_file(wd / "sub/AGENTS.md", "@../../shared.md");
  tracker_.record_tool_arguments(base::Json{{"path", "sub/f"}}, wd);
  EXPECT_EQ(tracker_.load_new_hints(wd), Sections{section(wd / "sub", wrap("../../shared.md", "shared"))});
}

TEST_F(SubdirectoryHintsTest, NamesAreFixedWhenTheTrackerIsMade) {
  nuvex::testing::ScopedEnv env("CONTEXT_FILE_NAMES", R"(["HINTS.md"])");
  SubdirectoryHintTracker tracker;
  write_file(wd() / "x/HINTS.md", "h");
  write_file(wd() / "x/AGENTS.md", "a");
  nuvex::testing::ScopedEnv later("CONTEXT_FILE_NAMES", R"(["AGENTS.md"])");
  tracker.record_tool_arguments(base::Json{{"path", "x/f"}}, wd());
  EXPECT_EQ(tracker.load_new_hints(wd()), Sections{section(wd() / "x", "h")});
}

}  // namespace
}  // namespace nuvex::hints
