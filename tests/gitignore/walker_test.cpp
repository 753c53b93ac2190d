#include "gitignore/walker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/process.hpp"
#include "core/hints/git_repo.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::gitignore {
namespace {

namespace fs = std::filesystem;
using fakes::write_file;
using hints::testing::git;

// Every test gets a HOME and XDG_CONFIG_HOME of its own, so the user's real
// global excludes never leak in.
class WalkerTest : public ::testing::Test {
 protected:
  fakes::TempDir tmp_{"nuvex-walker"};
  fs::path home_ = tmp_ / "home";
  fs::path tree_ = tmp_ / "tree";
  nuvex::testing::ScopedEnv home_env_{"HOME", home_.c_str()};
  nuvex::testing::ScopedEnv xdg_env_{"XDG_CONFIG_HOME", nullptr};

  void SetUp() override {
    fs::create_directories(home_);
    fs::create_directories(tree_);
  }

  static std::vector<std::string> walked(const fs::path& root, WalkOptions options = {}) {
    std::vector<std::string> out;
    walk(root, options, [&](const WalkEntry& entry) {
      out.push_back(entry.relative.string() + (entry.kind == EntryKind::Directory ? "/" : ""));
    });
    return out;
  }
  static std::vector<std::string> files_of(const std::vector<std::string>& entries) {
    std::vector<std::string> out;
    std::ranges::copy_if(entries, std::back_inserter(out), [](const std::string& e) { return !e.ends_with('/'); });
    std::ranges::sort(out);
    return out;
  }
};

TEST_F(WalkerTest, OrderDepthHiddenAndLinks) {
  for (const char* file : {"b.txt", "a/z.txt", "a/b/deep.txt", "a/b/c/deeper.txt", "B.txt", ".env", ".hidden/x.txt"})
    write_file(tree_ / file, "x\n");
  fs::create_symlink(tree_ / "a", tree_ / "link");

  EXPECT_EQ(walked(tree_), (std::vector<std::string>{"B.txt", "a/", "a/b/", "a/b/c/", "a/b/c/deeper.txt",
                                                     "a/b/deep.txt", "a/z.txt", "b.txt", "link"}));
  // Folders on the last level are reported, not entered; the link is not followed.
  EXPECT_EQ(walked(tree_, {.max_depth = 2}),
            (std::vector<std::string>{"B.txt", "a/", "a/b/", "a/z.txt", "b.txt", "link"}));
  auto all = walked(tree_, {.skip_hidden = false});
  EXPECT_NE(std::ranges::find(all, ".hidden/x.txt"), all.end());

  std::vector<WalkEntry> entries = walk_entries(tree_, {.max_depth = 1});
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[1].path, tree_ / "a");
  EXPECT_EQ(entries[1].depth, 1u);
  EXPECT_EQ(entries[3].kind, EntryKind::Symlink);

  EXPECT_TRUE(walked(tree_ / "b.txt").empty());
  EXPECT_TRUE(walked(tree_ / "missing").empty());
}

// Git itself is the judge: for a repository with nested .gitignore files,
// negations, anchored and folder-only patterns, info/exclude and a global
// excludes file, the walker keeps exactly the files git reports as
// untracked and not ignored.
TEST_F(WalkerTest, AgreesWithGitOnALayeredRepository) {
  const fs::path repo = tree_ / "repo";
  fs::create_directories(repo);
  git(repo, {"init", "-q"});
  write_file(repo / ".gitignore", "*.log\n!keep.log\nbuild/\n/top-only.txt\ndocs/*.md\n!docs/README.md\n");
  write_file(repo / "src/.gitignore", "!debug.log\ngenerated\n*.o\n");
  write_file(repo / "src/deeper/.gitignore", "!*.o\n");
  write_file(repo / ".git/info/exclude", "excluded.txt\n");
  write_file(home_ / ".config/git/ignore", "*.swp\n");
  for (const char* file :
       {"a.log", "keep.log", "build/out.bin", "src/build/x", "top-only.txt", "src/top-only.txt", "docs/guide.md",
        "docs/README.md", "docs/sub/nested.md", "src/debug.log", "src/other.log", "src/generated/g.c",
        "src/generated", "src/main.o", "src/deeper/kept.o", "excluded.txt", "src/excluded.txt", "notes.swp",
        "src/main.c", "README"}) {
    if (std::string(file) == "src/generated") continue;  // a folder, made by the file below it
    write_file(repo / file, "x\n");
  }

  auto out = base::run_process(base::ProcessSpec{
      .program = "git", .args = {"ls-files", "--others", "--exclude-standard"}, .cwd = repo});
  ASSERT_TRUE(out && out->status.success());
  std::vector<std::string> expected;
  std::istringstream lines(out->stdout_data);
  for (std::string line; std::getline(lines, line);)
    if (!line.starts_with('.') && line.find("/.") == std::string::npos) expected.push_back(line);
  std::ranges::sort(expected);

  EXPECT_EQ(files_of(walked(repo)), expected);
  EXPECT_EQ(expected, (std::vector<std::string>{"README", "docs/README.md", "docs/sub/nested.md", "keep.log",
                                                "src/debug.log", "src/deeper/kept.o", "src/main.c",
                                                "src/top-only.txt"}));
}

TEST_F(WalkerTest, ParentsAndRepositoryBoundary) {
  // Outside any repository: .ignore always counts, .gitignore only when asked.
  write_file(tree_ / ".gitignore", "*.tmp\n");
  write_file(tree_ / ".ignore", "*.bak\n");
  write_file(tree_ / "plain/a.tmp", "");
  write_file(tree_ / "plain/a.bak", "");
  write_file(tree_ / "plain/a.c", "");
  EXPECT_EQ(walked(tree_ / "plain"), (std::vector<std::string>{"a.c", "a.tmp"}));
  EXPECT_EQ(walked(tree_ / "plain", {.git_ignore_outside_repository = true}), (std::vector<std::string>{"a.c"}));

  // Inside a repository the parents' .gitignore files count up to its top
  // and no further; .ignore files above it still count.
  const fs::path repo = tree_ / "repo";
  fs::create_directories(repo);
  git(repo, {"init", "-q"});
  write_file(repo / ".gitignore", "*.o\n");
  for (const char* file : {"sub/a.o", "sub/a.tmp", "sub/a.bak", "sub/a.c"}) write_file(repo / file, "");
  const std::vector<std::string> in_repo{"a.c", "a.tmp"};
  EXPECT_EQ(walked(repo / "sub"), in_repo);
  EXPECT_EQ(walked(repo / "sub", {.git_ignore_outside_repository = true}), in_repo);
}

TEST_F(WalkerTest, IgnoreFileOutranksGitignoreAndBadLinesAreSkipped) {
  const fs::path repo = tree_ / "repo";
  fs::create_directories(repo);
  git(repo, {"init", "-q"});
  write_file(repo / ".gitignore", "*.gen\n[unclosed\nalso.txt\r\n");
  write_file(repo / ".ignore", "!wanted.gen\n");
  for (const char* file : {"wanted.gen", "other.gen", "also.txt", "kept.txt"}) write_file(repo / file, "");
  EXPECT_EQ(walked(repo), (std::vector<std::string>{"kept.txt", "wanted.gen"}));
}

TEST_F(WalkerTest, GlobalExcludesFromGitConfig) {
  const fs::path repo = tree_ / "repo";
  fs::create_directories(repo);
  git(repo, {"init", "-q"});
  for (const char* file : {"a.cfg", "a.xdg", "a.c", "top.only", "sub/top.only"}) write_file(repo / file, "");

  // core.excludesFile in ~/.gitconfig, "~/" expanded; anchored patterns anchor at the repository's top.
  write_file(home_ / ".gitconfig", "[user]\n\tname = t\n[core]\n\texcludesFile = \"~/my ignore\" ; comment\n");
  write_file(home_ / "my ignore", "*.cfg\n/top.only\n");
  write_file(home_ / ".config/git/ignore", "*.xdg\n");
  EXPECT_EQ(walked(repo), (std::vector<std::string>{"a.c", "a.xdg", "sub/", "sub/top.only"}));

  // Without the setting, $XDG_CONFIG_HOME/git/ignore.
  fs::remove(home_ / ".gitconfig");
  nuvex::testing::ScopedEnv xdg("XDG_CONFIG_HOME", (tmp_ / "xdg").c_str());
  write_file(tmp_ / "xdg/git/ignore", "*.c\n");
  EXPECT_EQ(walked(repo), (std::vector<std::string>{"a.cfg", "a.xdg", "sub/", "sub/top.only", "top.only"}));
}

TEST_F(WalkerTest, WorktreeUsesTheSharedExcludeFile) {
  const fs::path repo = tree_ / "repo";
  fs::create_directories(repo);
  git(repo, {"init", "-q"});
  git(repo, {"commit", "-q", "--allow-empty", "-m", "start"});
  git(repo, {"worktree", "add", "-q", (tree_ / "wt").string()});
  write_file(repo / ".git/info/exclude", "*.secret\n");
  write_file(tree_ / "wt/a.secret", "");
  write_file(tree_ / "wt/a.c", "");
  EXPECT_EQ(walked(tree_ / "wt"), (std::vector<std::string>{"a.c"}));
}

}  // namespace
}  // namespace nuvex::gitignore
