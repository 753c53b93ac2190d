#include "gitignore/gitignore.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/temp_dir.hpp"

namespace nuvex::gitignore {
namespace {

struct Case {
  std::vector<std::string> lines;
  std::string path;
  bool is_dir;
  bool ignored;
};

Gitignore matcher(const std::vector<std::string>& lines, std::string root = "/w") {
  GitignoreBuilder builder(root);
  for (const auto& line : lines) EXPECT_TRUE(builder.add_line(line).has_value()) << line;
  return std::move(builder).build();
}

TEST(GitignoreTest, MatchesLikeGit) {
  const std::vector<Case> cases = {
      // Names without "/" match at any depth; with one they are anchored to the root.
      {{"*.log"}, "/w/a.log", false, true},
      {{"*.log"}, "/w/deep/er/a.log", false, true},
      {{"*.log"}, "/w/a.log.txt", false, false},
      {{"build"}, "/w/src/build", true, true},
      {{"/build"}, "/w/src/build", true, false},
      {{"/build"}, "/w/build", false, true},
      {{"doc/*.txt"}, "/w/doc/a.txt", false, true},
      {{"doc/*.txt"}, "/w/x/doc/a.txt", false, false},
      {{"doc/*.txt"}, "/w/doc/sub/a.txt", false, false},
      // "*" and "?" stop at "/".
      {{"a*c"}, "/w/abbc", false, true},
      {{"/a*c"}, "/w/ab/c", false, false},
      {{"a?c"}, "/w/abc", false, true},
      {{"/a?c"}, "/w/a/c", false, false},
      // Classes: ranges, negation both ways, a leading "]", named classes, escapes.
      {{"file[0-9].txt"}, "/w/file7.txt", false, true},
      {{"file[0-9].txt"}, "/w/filex.txt", false, false},
      {{"file[!0-9].txt"}, "/w/filex.txt", false, true},
      {{"file[^0-9].txt"}, "/w/file3.txt", false, false},
      {{"[]a]x"}, "/w/]x", false, true},
      {{"[[:digit:]]x"}, "/w/5x", false, true},
      {{"[[:upper:]]x"}, "/w/ax", false, false},
      {{"a[\\]]b"}, "/w/a]b", false, true},
      {{"a[b-]"}, "/w/a-", false, true},
      // "**" forms.
      {{"**/foo"}, "/w/foo", false, true},
      {{"**/foo"}, "/w/a/b/foo", false, true},
      {{"**/foo/bar"}, "/w/x/foo/bar", false, true},
      {{"abc/**"}, "/w/abc/x/y", false, true},
      {{"abc/**"}, "/w/abc", true, false},
      {{"a/**/b"}, "/w/a/b", false, true},
      {{"a/**/b"}, "/w/a/x/y/b", false, true},
      {{"a/**/b"}, "/w/a/xb", false, false},
      {{"a**b"}, "/w/axxb", false, true},
      {{"/a**b"}, "/w/ax/b", false, false},
      {{"**"}, "/w/any/thing", false, true},
      // Trailing "/" matches directories only.
      {{"out/"}, "/w/out", true, true},
      {{"out/"}, "/w/out", false, false},
      {{"out/"}, "/w/out/file", false, true},
      {{"out/"}, "/w/a/out/file", false, true},
      // Negation: the last matching line wins, but nothing below an ignored directory comes back.
      {{"*.log", "!keep.log"}, "/w/keep.log", false, false},
      {{"!keep.log", "*.log"}, "/w/keep.log", false, true},
      {{"logs/", "!logs/keep.log"}, "/w/logs/keep.log", false, true},
      {{"logs/*", "!logs/keep.log"}, "/w/logs/keep.log", false, false},
      {{"logs/*", "!logs/sub"}, "/w/logs/sub/a", false, false},
      {{"/*", "!/src"}, "/w/src/main.c", false, false},
      {{"/*", "!/src"}, "/w/lib/main.c", false, true},
      // Escapes, comments, blank lines and trailing spaces.
      {{"\\!important"}, "/w/!important", false, true},
      {{"\\#hash"}, "/w/#hash", false, true},
      {{"#hash"}, "/w/#hash", false, false},
      {{""}, "/w/x", false, false},
      {{"name   "}, "/w/name", false, true},
      {{"name\\ "}, "/w/name ", false, true},
      {{"name\\ "}, "/w/name", false, false},
      {{"a\\*b"}, "/w/a*b", false, true},
      {{"a\\*b"}, "/w/axb", false, false},
      {{"crlf\r"}, "/w/crlf", false, true},
      // Paths outside the root, the root itself, and relative paths taken from the root.
      {{"*"}, "/elsewhere/x", false, false},
      {{"*"}, "/w", true, false},
      {{"/x/y"}, "x/y", false, true},
      {{"/x/y"}, "/w/./x/../x/y", false, true},
      {{"*"}, "/w/../x", false, false},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& l : c.lines) label += "[" + l + "]";
    EXPECT_EQ(matcher(c.lines).is_ignored(c.path, c.is_dir), c.ignored) << label << " " << c.path;
  }
}

TEST(GitignoreTest, MatchedLooksAtThePathAloneNotItsFolders) {
  Gitignore ignore = matcher({"build/", "*.log", "!keep.log"});
  struct Case {
    std::string path;
    bool is_dir;
    bool ignored;
    bool matched;
  };
  const std::vector<Case> cases = {
      {"/w/build", true, true, true},
      {"/w/build/out.rs", false, true, false},
      {"/w/build/sub", true, true, false},
      {"/w/build/a.log", false, true, true},
      {"/w/build/keep.log", false, true, false},
      {"/w/src/a.log", false, true, true},
      {"/w/src/keep.log", false, false, false},
      {"/elsewhere/a.log", false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ignore.is_ignored(c.path, c.is_dir), c.ignored) << c.path;
    EXPECT_EQ(ignore.matched(c.path, c.is_dir), c.matched) << c.path;
  }
}

TEST(GitignoreTest, RootWithLeadingDotSlashIsTheRelativeRoot) {
  EXPECT_TRUE(matcher({"/a.txt"}, "./proj").is_ignored("proj/a.txt", false));
  EXPECT_TRUE(matcher({"/a.txt"}, "/w/").is_ignored("/w/a.txt", false));
}

TEST(GitignoreTest, LinesGitCouldNeverMatchAreRefused) {
  for (std::string line : {"[abc", "foo\\", "[[:nope:]]"}) {
    GitignoreBuilder builder("/w");
    EXPECT_FALSE(builder.add_line(line).has_value()) << line;
    EXPECT_EQ(std::move(builder).build().pattern_count(), 0u);
  }
}

TEST(GitignoreTest, FileIsAddedWholeOrNotAtAll) {
  fakes::TempDir dir;
  fakes::write_file(dir / "good", "\xEF\xBB\xBF*.o\n# note\n\nbin/\n");
  fakes::write_file(dir / "bad", "*.tmp\n[oops\n");
  GitignoreBuilder builder(dir.path());
  ASSERT_TRUE(builder.add_file(dir / "good").has_value());
  EXPECT_FALSE(builder.add_file(dir / "bad").has_value());
  EXPECT_FALSE(builder.add_file(dir / "missing").has_value());
  Gitignore ignore = std::move(builder).build();
  EXPECT_EQ(ignore.pattern_count(), 2u);
  EXPECT_TRUE(ignore.is_ignored(dir / "x.o", false));
  EXPECT_TRUE(ignore.is_ignored(dir / "bin", true));
  EXPECT_FALSE(ignore.is_ignored(dir / "x.tmp", false));
}

TEST(GitignoreTest, ManyStarsStayFast) {
  // Backtracking matchers take exponential time here.
  Gitignore ignore = matcher({"/" + std::string(40, '*') + "x"});
  EXPECT_FALSE(ignore.is_ignored("/w/" + std::string(200, 'a'), false));
}

}  // namespace
}  // namespace nuvex::gitignore
