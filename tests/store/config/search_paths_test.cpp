#include "store/config/search_paths.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "store/config/config.hpp"

namespace nuvex::config {
namespace {

namespace fs = std::filesystem;

// The builder reads the process-wide store, which binds to the directory
// layout of its first use; every test of this file therefore shares one root
// per process and starts from an empty config directory.
struct ProcessRoot {
  fs::path path;
  ProcessRoot() {
    char tmpl[] = "/tmp/search-paths-XXXXXX";
    if (::mkdtemp(tmpl)) path = tmpl;
  }
  ~ProcessRoot() { fs::remove_all(path); }
};

class SearchPathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static ProcessRoot process_root;
    ASSERT_FALSE(process_root.path.empty());
    root_ = process_root.path;
    ::setenv("NUVEX_PATH_ROOT", root_.c_str(), 1);
    ::setenv("NUVEX_DISABLE_KEYRING", "1", 1);
    ::unsetenv("NUVEX_ADDITIONAL_CONFIG_FILES");
    ::unsetenv("NUVEX_SEARCH_PATHS");
    for (const char* name : {"HOME", "PATH"}) {
      const char* value = std::getenv(name);
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    for (const auto& entry : fs::directory_iterator(root_)) fs::remove_all(entry.path());
    home_ = root_ / "home";
    fs::create_directories(home_);
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("PATH", "/usr/bin:/bin", 1);
    user_ = fs::path(Config::global().path());
  }
  void TearDown() override {
    ::unsetenv("NUVEX_SEARCH_PATHS");
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

  void write_user(std::string_view text) {
    fs::create_directories(user_.parent_path());
    std::ofstream(user_, std::ios::binary) << text;
  }
  // A file at dir/name with the given permission bits.
  static fs::path make_file(const fs::path& dir, std::string_view name, mode_t mode) {
    fs::create_directories(dir);
    const fs::path p = dir / name;
    std::ofstream(p) << "#!/bin/sh\n";
    ::chmod(p.c_str(), mode);
    return p;
  }
  std::string fixed_dirs() const {
    return (home_ / ".local/bin").string() + ":/usr/local/bin:/opt/homebrew/bin:/opt/local/bin";
  }

  fs::path root_, home_, user_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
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
