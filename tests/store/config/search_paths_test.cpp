#include "store/config/search_paths.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fakes/settings_root.hpp"
#include "store/config/config.hpp"

namespace nuvex::config {
namespace {

namespace fs = std::filesystem;

// The builder reads the process-wide store.
class SearchPathsTest : public fakes::SettingsRootTest {
 protected:
  SearchPathsTest() : SettingsRootTest({"NUVEX_SEARCH_PATHS"}) {}
  void SetUp() override { user_ = fs::path(Config::global().path()); }

  void write_user(std::string_view text) { fakes::write_file(user_, text); }
  // A file at dir/name with the given permission bits.
  static fs::path make_file(const fs::path& dir, std::string_view name, mode_t mode) {
    const fs::path p = dir / name;
    fakes::write_file(p, "#!/bin/sh\n");
    fakes::set_mode(p, mode);
    return p;
  }
  std::string fixed_dirs() const {
    return (home_ / ".local/bin").string() + ":/usr/local/bin:/opt/homebrew/bin:/opt/local/bin";
  }

  const fs::path root_ = root(), home_ = fakes::SettingsRoot::home();
  fs::path user_;
  testing::ScopedEnv path_{"PATH", "/usr/bin:/bin"};
};

TEST_F(SearchPathsTest, ConfiguredDirectoriesComeFirstThenFixedThenPath) {
  write_user("NUVEX_SEARCH_PATHS:\n  - ~/tools\n  - /srv/bin\n");
  const std::string home = home_.string();
  EXPECT_EQ(SearchPaths::builder().path().value(),
            home + "/tools:/srv/bin:" + fixed_dirs() + ":/usr/bin:/bin");
  EXPECT_EQ(SearchPaths::builder().with_npm().path().value(),
            home + "/tools:/srv/bin:" + fixed_dirs() + ":" + home + "/.npm-global/bin:/usr/bin:/bin");
}

TEST_F(SearchPathsTest, SettingForms) {
  struct Case {
    const char* name;
    std::optional<const char*> env;
    std::optional<const char*> file;
    std::string want_prefix;  // before the fixed directories
  };
  const Case cases[] = {
      {"unset", std::nullopt, std::nullopt, ""},
      {"colon-separated text is not a list", "/a:/b", std::nullopt, ""},
      {"JSON list in the environment", R"(["/a", "/b"])", "[/file]", "/a:/b:"},
      {"JSON list held in a text in a file", std::nullopt, R"('["/q"]')", "/q:"},
      {"list of non-texts", std::nullopt, "[1, 2]", ""},
      {"duplicates stay", std::nullopt, "[/d, /d]", "/d:/d:"},
      {"only ~ and ~/ expand", std::nullopt, "['~', '~other/bin', 'a~/b']",
       home_.string() + ":~other/bin:a~/b:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.file)
      write_user(std::string("NUVEX_SEARCH_PATHS: ") + *c.file + "\n");
    else
      fs::remove(user_);
    if (c.env) ::setenv("NUVEX_SEARCH_PATHS", *c.env, 1);
    EXPECT_EQ(SearchPaths::builder().path().value(), c.want_prefix + fixed_dirs() + ":/usr/bin:/bin");
    ::unsetenv("NUVEX_SEARCH_PATHS");
  }
}

TEST_F(SearchPathsTest, EmptyPathEntriesAreKeptAndUnsetPathAddsNothing) {
  ::setenv("PATH", "/x::/y:", 1);
  EXPECT_EQ(SearchPaths::builder().path().value(), fixed_dirs() + ":/x::/y:");
  ::unsetenv("PATH");
  EXPECT_EQ(SearchPaths::builder().path().value(), fixed_dirs());
}

TEST_F(SearchPathsTest, DirectoryWithColonCannotBeJoined) {
  write_user("NUVEX_SEARCH_PATHS: ['/odd:dir']\n");
  const auto paths = SearchPaths::builder();
  auto joined = paths.path();
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().message(), "path segment contains separator `:`");
  EXPECT_FALSE(paths.resolve("sh"));
}

TEST_F(SearchPathsTest, ResolveTakesTheFirstExecutableInListOrder) {
  const fs::path first = root_ / "first", second = root_ / "second", in_path = root_ / "in-path";
  make_file(first, "both", 0755);
  make_file(second, "both", 0755);
  make_file(first, "not-exec", 0644);
  const fs::path exec_later = make_file(second, "not-exec", 0755);
  fs::create_directories(first / "a-dir");
  const fs::path dir_later = make_file(second, "a-dir", 0755);
  const fs::path path_only = make_file(in_path, "path-only", 0755);
  write_user("NUVEX_SEARCH_PATHS: ['" + first.string() + "', '" + second.string() + "']\n");
  ::setenv("PATH", in_path.c_str(), 1);

  const auto paths = SearchPaths::builder();
  EXPECT_EQ(paths.resolve("both").value(), first / "both");
  EXPECT_EQ(paths.resolve("not-exec").value(), exec_later);
  EXPECT_EQ(paths.resolve("a-dir").value(), dir_later);
  EXPECT_EQ(paths.resolve("path-only").value(), path_only);
  EXPECT_EQ(paths.resolve(std::string("both")).value(), first / "both");

  ::unsetenv("PATH");
  auto missing = paths.resolve("path-only");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "could not resolve command 'path-only': file does not exist");
}

TEST_F(SearchPathsTest, ResolveFindsProgramsUnderHome) {
  const fs::path tool = make_file(home_ / ".local/bin", "tool", 0755);
  const fs::path npm_tool = make_file(home_ / ".npm-global/bin", "npm-tool", 0755);
  ::setenv("PATH", "", 1);
  EXPECT_EQ(SearchPaths::builder().resolve("tool").value(), tool);
  EXPECT_FALSE(SearchPaths::builder().resolve("npm-tool"));
  EXPECT_EQ(SearchPaths::builder().with_npm().resolve("npm-tool").value(), npm_tool);
}

TEST_F(SearchPathsTest, ResolveNamesWithSlashesAndBadNames) {
  const fs::path tool = make_file(root_ / "bin", "tool", 0755);
  const auto paths = SearchPaths::builder();
  EXPECT_EQ(paths.resolve(tool.string()).value(), tool);
  EXPECT_FALSE(paths.resolve((root_ / "bin" / "nothing").string()));
  EXPECT_FALSE(paths.resolve(""));
  auto r = paths.resolve("bad\xff");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "could not resolve command 'bad\xEF\xBF\xBD': file does not exist");
}

}  // namespace
}  // namespace nuvex::config
