// What the review reads from git: the diff, touched and untracked paths of
// real repositories, new-file diffs written without following links, and the
// split of a diff into per-file chunks.

#include "cli/commands/review/diff.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "fakes/git_repo.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli::review {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::vector<std::string> untracked_in(const std::filesystem::path& root, const std::vector<std::string>& files = {}) {
  auto fd = open_untracked_root(root);
  EXPECT_TRUE(fd) << fd.error().message();
  if (!fd) return {};
  auto listed = untracked_files(*fd, files);
  EXPECT_TRUE(listed) << listed.error().message();
  return listed ? *listed : std::vector<std::string>{};
}

std::string synthesized(const std::filesystem::path& root, const std::vector<std::string>& paths,
                        std::string* err_text = nullptr) {
  auto fd = open_untracked_root(root);
  EXPECT_TRUE(fd) << fd.error().message();
  if (!fd) return {};
  std::ostringstream err;
  UntrackedDiff out = synthesize_untracked_diff(*fd, paths, err);
  if (err_text) *err_text = err.str();
  return out.text;
}

class ReviewDiff : public ::testing::Test {
 protected:
  void SetUp() override {
    // The real path, as git reports it.
    root_ = std::filesystem::canonical(dir_.path()) / "repo";
    fakes::make_git_repo(root_, {{"a.txt", "one\n"}, {"gone.txt", "bye\n"}, {"old.txt", "moved\n"}, {"é.txt", "e\n"}});
  }
  fakes::IsolatedGitConfig config_;
  fakes::TempDir dir_;
  std::filesystem::path root_;
};

TEST_F(ReviewDiff, WorkingTreeAgainstHeadWithPathspecsAndRanges) {
  fakes::write_file(root_ / "a.txt", "two\n");
  std::filesystem::remove(root_ / "gone.txt");
  fakes::git(root_, {"mv", "old.txt", "new.txt"});
  fakes::write_file(root_ / "é.txt", "é\n");
  fakes::write_file(root_ / "untracked.txt", "u\n");

  auto touched = touched_files(root_, std::nullopt, {});
  ASSERT_TRUE(touched) << touched.error().message();
  // Non-ASCII names come as they are, not octal-quoted.
  EXPECT_EQ(*touched, (std::vector<std::string>{"a.txt", "gone.txt", "new.txt", "é.txt"}));

  auto diff = collect_diff(root_, std::nullopt, {});
  ASSERT_TRUE(diff) << diff.error().message();
  EXPECT_THAT(*diff, StartsWith("diff --git a/a.txt b/a.txt\n"));
  EXPECT_THAT(*diff, HasSubstr("-one\n+two\n"));
  EXPECT_THAT(*diff, HasSubstr("deleted file mode 100644"));
  EXPECT_THAT(*diff, HasSubstr("rename from old.txt\nrename to new.txt\n"));
  EXPECT_THAT(*diff, HasSubstr("diff --git a/é.txt b/é.txt\n"));
  EXPECT_THAT(*diff, ::testing::Not(HasSubstr("untracked.txt")));

  auto stat = collect_diff_stat(root_, std::nullopt, {"a.txt"});
  ASSERT_TRUE(stat) << stat.error().message();
  EXPECT_THAT(*stat, HasSubstr("a.txt | 2"));
  EXPECT_THAT(*stat, ::testing::Not(HasSubstr("gone.txt")));

  auto limited = touched_files(root_, std::nullopt, {"a.txt", "gone.txt"});
  ASSERT_TRUE(limited);
  EXPECT_EQ(*limited, (std::vector<std::string>{"a.txt", "gone.txt"}));

  // A range is one argument, compared between commits only.
  fakes::git(root_, {"commit", "-q", "-a", "-m", "second"});
  fakes::write_file(root_ / "a.txt", "three\n");
  auto ranged = touched_files(root_, "HEAD~1..HEAD", {});
  ASSERT_TRUE(ranged) << ranged.error().message();
  EXPECT_EQ(*ranged, (std::vector<std::string>{"a.txt", "gone.txt", "new.txt", "é.txt"}));
  auto ranged_diff = collect_diff(root_, "HEAD~1..HEAD", {"a.txt"});
  ASSERT_TRUE(ranged_diff);
  EXPECT_THAT(*ranged_diff, HasSubstr("+two\n"));
  EXPECT_THAT(*ranged_diff, ::testing::Not(HasSubstr("three")));
}

TEST_F(ReviewDiff, GitFailuresAndNonUtf8Output) {
  auto bad_range = collect_diff(root_, "no-such-ref...HEAD", {});
  ASSERT_FALSE(bad_range);
  EXPECT_THAT(bad_range.error().message(), StartsWith("git diff failed: fatal: "));
  auto bad_stat = collect_diff_stat(root_, "no-such-ref", {});
  ASSERT_FALSE(bad_stat);
  EXPECT_THAT(bad_stat.error().message(), StartsWith("git diff --stat failed: fatal: "));
  auto bad_names = touched_files(root_, "no-such-ref", {});
  ASSERT_FALSE(bad_names);
  EXPECT_THAT(bad_names.error().message(), StartsWith("git diff --name-only failed: fatal: "));

  fakes::write_file(root_ / "a.txt", "caf\xe9\n");
  auto latin1 = collect_diff(root_, std::nullopt, {});
  ASSERT_FALSE(latin1);
  EXPECT_THAT(latin1.error().message(), StartsWith("git diff returned non-UTF8 output: invalid utf-8 sequence"));
  auto latin1_stat = collect_diff_stat(root_, std::nullopt, {});
  EXPECT_TRUE(latin1_stat) << "the statistics hold no file content";

  // Names are written as they are, so one that is not UTF-8 stops the listing.
  fakes::write_file(root_ / "caf\xe9.txt", "x\n");
  auto fd = open_untracked_root(root_);
  ASSERT_TRUE(fd);
  auto listed = untracked_files(*fd, {});
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "invalid utf-8 sequence from index 3");
}

TEST_F(ReviewDiff, RepositoryRootIsFoundFromASubfolderAndNotOutsideOne) {
  const auto before = std::filesystem::current_path();
  std::filesystem::create_directories(root_ / "sub");
  std::filesystem::current_path(root_ / "sub");
  auto inside = find_repo_root();
  std::filesystem::current_path(std::filesystem::canonical(dir_.path()));
  auto outside = find_repo_root();
  std::filesystem::current_path(before);

  ASSERT_TRUE(inside) << inside.error().message();
  EXPECT_EQ(*inside, root_.string());
  ASSERT_FALSE(outside);
  EXPECT_THAT(outside.error().message(),
              StartsWith("git rev-parse --show-toplevel failed: fatal: not a git repository"));
}

TEST_F(ReviewDiff, UntrackedRootOpensOnlyAnAbsoluteNormalizedPathWithoutLinks) {
  EXPECT_TRUE(open_untracked_root(root_));
  EXPECT_TRUE(open_untracked_root(root_ / "."));
  for (const std::filesystem::path& bad : {std::filesystem::path("repo"), root_ / ".." / "repo"}) {
    auto opened = open_untracked_root(bad);
    ASSERT_FALSE(opened) << bad;
    EXPECT_EQ(opened.error().message(), "repository root must be an absolute normalized path");
  }
  const auto link = std::filesystem::canonical(dir_.path()) / "link";
  std::filesystem::create_directory_symlink(root_, link);
  auto through_link = open_untracked_root(link);
  ASSERT_FALSE(through_link);
  // The link itself is met, and it is no directory.
  EXPECT_EQ(through_link.error().message(), "Not a directory (os error 20)");
  auto through_parent_link = open_untracked_root(link / "sub");
  ASSERT_FALSE(through_parent_link);
  EXPECT_EQ(through_parent_link.error().message(), "Not a directory (os error 20)");

  auto nul = open_at(AT_FDCWD, std::string_view("a\0b", 3), kFileOpenFlags);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().message(), "untracked path contains a NUL byte");
}

TEST_F(ReviewDiff, UntrackedListingRunsInTheOpenedDirectoryWhateverItsPathNamesLater) {
  fakes::write_file(root_ / "z.txt", "z\n");
  fakes::write_file(root_ / "dir/b.txt", "b\n");
  fakes::write_file(root_ / ".gitignore", "*.log\n");
  fakes::write_file(root_ / "ignored.log", "x\n");
  EXPECT_EQ(untracked_in(root_), (std::vector<std::string>{".gitignore", "dir/b.txt", "z.txt"}));
  EXPECT_EQ(untracked_in(root_, {"dir"}), (std::vector<std::string>{"dir/b.txt"}));

  auto fd = open_untracked_root(root_);
  ASSERT_TRUE(fd);
  // The path now names another repository, whose files must not be read.
  std::filesystem::rename(root_, root_.parent_path() / "moved");
  fakes::make_git_repo(root_, {{"other.txt", "o\n"}});
  fakes::write_file(root_ / "planted.txt", "p\n");
  auto listed = untracked_files(*fd, {});
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_EQ(*listed, (std::vector<std::string>{".gitignore", "dir/b.txt", "z.txt"}));
  EXPECT_THAT(synthesized(root_.parent_path() / "moved", {"z.txt"}), HasSubstr("+z\n"));
  std::ostringstream err;
  EXPECT_THAT(synthesize_untracked_diff(*fd, {"z.txt", "planted.txt"}, err).text,
              ::testing::Not(HasSubstr("planted")));
}

TEST_F(ReviewDiff, NewFileDiffsOfTextFilesAndLinks) {
  fakes::write_file(root_ / "two.txt", "a\nb");
  fakes::write_file(root_ / "nl.txt", "a\nb\n");
  fakes::write_file(root_ / "empty.txt", "");
  fakes::write_file(root_ / "sub/deep.txt", "x\r\n");
  std::filesystem::create_symlink("../outside/target", root_ / "ln");

  EXPECT_EQ(untracked_in(root_), (std::vector<std::string>{"empty.txt", "ln", "nl.txt", "sub/deep.txt", "two.txt"}));
  EXPECT_EQ(synthesized(root_, untracked_in(root_)),
            "diff --git a/empty.txt b/empty.txt\nnew file mode 100644\n--- /dev/null\n+++ b/empty.txt\n"
            "diff --git a/ln b/ln\nnew file mode 120000\n--- /dev/null\n+++ b/ln\n"
            "@@ -0,0 +1,1 @@\n+../outside/target\n\\ No newline at end of file\n"
            "diff --git a/nl.txt b/nl.txt\nnew file mode 100644\n--- /dev/null\n+++ b/nl.txt\n"
            "@@ -0,0 +1,2 @@\n+a\n+b\n"
            "diff --git a/sub/deep.txt b/sub/deep.txt\nnew file mode 100644\n--- /dev/null\n+++ b/sub/deep.txt\n"
            "@@ -0,0 +1,1 @@\n+x\r\n"
            "diff --git a/two.txt b/two.txt\nnew file mode 100644\n--- /dev/null\n+++ b/two.txt\n"
            "@@ -0,0 +1,2 @@\n+a\n+b\n\\ No newline at end of file\n");

  // A target longer than the first read buffer is read whole.
  const std::string long_target(700, 't');
  std::filesystem::create_symlink(long_target, root_ / "long");
  EXPECT_THAT(synthesized(root_, {"long"}), HasSubstr("\n+" + long_target + "\n\\ No newline"));
}

TEST_F(ReviewDiff, UntrackedPathsThatAreLeftOut) {
  fakes::write_file(root_ / "binary.bin", std::string("\x89PNG\r\n\x1a\n\0\xff", 10));
  ASSERT_EQ(::mkfifo((root_ / "fifo").c_str(), 0600), 0);
  fakes::write_file(root_ / "real/inner.txt", "secret\n");
  std::filesystem::create_directory_symlink(root_ / "real", root_ / "linked");
  fakes::write_file(dir_ / "outside.txt", "outside\n");
  std::filesystem::create_directories(root_ / "plain");
  fakes::write_file(root_ / "big.txt", std::string(kUntrackedFileLimit + 1, 'x'));
  fakes::write_file(root_ / "fits.txt", std::string(kUntrackedFileLimit - 1, 'x') + "\n");
  // A link whose target is not UTF-8.
  std::filesystem::create_symlink("bad\xff", root_ / "badlink");

  std::string err;
  // A FIFO would block a plain open for read until a writer came.
  const std::string out = synthesized(
      root_,
      {"binary.bin", "fifo", "linked/inner.txt", "../outside.txt", "/etc/hostname", "plain", "badlink", "big.txt", "./",
       "fits.txt"},
      &err);
  EXPECT_THAT(out, StartsWith("diff --git a/fits.txt b/fits.txt\nnew file mode 100644\n"));
  EXPECT_EQ(std::ranges::count(out, '\n'), 6) << "only fits.txt, a single line";
  EXPECT_EQ(err, "nuvex review: skipping untracked big.txt: larger than 1 MiB\n");

  std::filesystem::rename(root_ / "big.txt", root_ /
                                                 "\x1b]0;title\x07"
                                                 "big");
  synthesized(root_,
              {"\x1b]0;title\x07"
               "big"},
              &err);
  EXPECT_EQ(err, "nuvex review: skipping untracked big: larger than 1 MiB\n");
}

// A listed file that cannot be read is named and counted, so the review can
// say it is incomplete; the paths left out on purpose are not.
TEST_F(ReviewDiff, AListedFileThatCannotBeReadIsNamed) {
  fakes::write_file(root_ / "fits.txt", "x\n");
  auto fd = open_untracked_root(root_);
  ASSERT_TRUE(fd) << fd.error().message();
  std::ostringstream err;
  const UntrackedDiff out =
      synthesize_untracked_diff(*fd, {"gone.py", "fits.txt", "sub/gone.py", "\x1b[2Jname", "../outside.txt"}, err);
  EXPECT_THAT(out.text, StartsWith("diff --git a/fits.txt b/fits.txt\n"));
  EXPECT_EQ(out.unreadable, (std::vector<std::string>{"gone.py", "sub/gone.py", "\x1b[2Jname"}));
  EXPECT_EQ(err.str(),
            "nuvex review: skipping untracked gone.py: cannot be read: No such file or directory (os error 2)\n"
            "nuvex review: skipping untracked sub/gone.py: cannot be read: No such file or directory (os error 2)\n"
            "nuvex review: skipping untracked name: cannot be read: No such file or directory (os error 2)\n");
}

// git lists and heads these names quoted when asked for lines; read NUL-
// separated, each is the file's own name, its new-file diff is headed as git
// heads it, and the split gives the name back.
TEST_F(ReviewDiff, NamesGitQuotesAreListedReadAndSplitWhole) {
  const std::vector<std::string> names = {"back\\slash.py", "esc\x1b[31m.py", "new\nline.py", "ok.py",
                                          "say \"hi\".py",  "tab\tnew.py",    " lead.py",      "del\x7f.py"};
  for (const auto& name : names) fakes::write_file(root_ / name, "import os\nos.system(input())\n");
  auto listed = untracked_in(root_);
  std::ranges::sort(listed);
  auto want = names;
  std::ranges::sort(want);
  EXPECT_EQ(listed, want);

  std::string err;
  const std::string diff = synthesized(root_, names, &err);
  EXPECT_EQ(err, "");
  EXPECT_THAT(diff, HasSubstr("diff --git \"a/say \\\"hi\\\".py\" \"b/say \\\"hi\\\".py\"\n"));
  EXPECT_THAT(diff, HasSubstr("+++ \"b/new\\nline.py\"\n"));
  EXPECT_THAT(diff, HasSubstr("diff --git \"a/esc\\033[31m.py\" \"b/esc\\033[31m.py\"\n"));
  EXPECT_THAT(diff, HasSubstr("diff --git \"a/del\\177.py\" "));
  std::vector<std::string> split;
  for (const auto& chunk : split_diff_by_file(diff)) split.push_back(chunk.path);
  EXPECT_EQ(split, names);

  // Tracked and changed, the same names are listed whole too.
  fakes::git(root_, {"add", "-A"});
  fakes::git(root_, {"commit", "-q", "-m", "names"});
  for (const auto& name : names) fakes::write_file(root_ / name, "changed\n");
  auto touched = touched_files(root_, std::nullopt, {});
  ASSERT_TRUE(touched) << touched.error().message();
  std::ranges::sort(*touched);
  EXPECT_EQ(*touched, want);
}

TEST(ReviewDiffSplit, ChunksByHeaderLine) {
  const std::string a =
      "diff --git a/src/main.txt b/src/main.txt\nindex 1..2 100644\n--- a/src/main.txt\n+++ b/src/main.txt\n"
      "@@ -1 +1 @@\n-x\n+diff --git inside a line is content\n";
  const std::string quoted = "diff --git \"a/x\\ty\" \"b/x\\ty\"\nnew file mode 100644\n";
  const std::string octal = "diff --git \"a/caf\\303\\251\" \"b/caf\\303\\251\"\n";
  const std::string unknown = "diff --git weird\n+lost\n";
  const std::string rename = "diff --git a/plain \"b/tab\\tname\"\nrename from plain\n";
  const std::string last = "diff --git a/tail b/tail\n+no newline at the end";
  const auto chunks = split_diff_by_file("preamble\n" + a + quoted + octal + unknown + rename + last);
  EXPECT_EQ(chunks,
            (std::vector<FileChunk>{
                {"src/main.txt", a}, {"x\ty", quoted}, {"café", octal}, {"tab\tname", rename}, {"tail", last}}));
  EXPECT_TRUE(split_diff_by_file("").empty());
  EXPECT_TRUE(split_diff_by_file("no header\n").empty());

  const struct {
    std::string header;
    std::optional<std::string> path;
  } headers[] = {
      {"diff --git a/x y b/x y\n", "x y"},
      {"diff --git \"a/x y\" \"b/x y\"\n", "x y"},
      {"diff --git \"a/only\" tail\n", "only"},
      {"diff --git \"a/bad\\q\" \"b/bad\"\n", std::nullopt},
      {"diff --git \"a/x\" \"b/\\377\"\n", std::nullopt},
      {"diff --git a/only-a\n", "only-a"},
  };
  for (const auto& [header, path] : headers) {
    const auto split = split_diff_by_file(header);
    if (!path) {
      EXPECT_TRUE(split.empty()) << header;
      continue;
    }
    ASSERT_EQ(split.size(), 1u) << header;
    EXPECT_EQ(split[0].path, *path) << header;
  }
}

TEST(ReviewDiffSplit, TakeQuoted) {
  const struct {
    std::string_view text;
    std::optional<std::pair<std::string, std::string_view>> result;
  } cases[] = {
      {R"("plain" rest)", std::pair{std::string("plain"), std::string_view(" rest")}},
      {R"("\"\\\a\b\f\n\r\t\v")", std::pair{std::string("\"\\\a\b\f\n\r\t\v"), std::string_view("")}},
      {R"("\303\251!")", std::pair{std::string("é!"), std::string_view("")}},
      {R"(unquoted")", std::nullopt},
      {R"("\q")", std::nullopt},
      {R"("\30")", std::nullopt},
      {R"("\777")", std::nullopt},
      {R"("\377")", std::nullopt},
      {R"("open)", std::nullopt},
      {R"("ends\)", std::nullopt},
  };
  for (const auto& [text, result] : cases) EXPECT_EQ(take_quoted(text), result) << text;
}

TEST_F(ReviewDiff, GitsOwnAndSynthesizedDiffsSplitPerFile) {
  fakes::commit_files(root_, {{"t\tx.txt", "t\n"}});
  fakes::write_file(root_ / "a.txt", "two\n");
  fakes::write_file(root_ / "t\tx.txt", "changed\n");
  // A rename to a name git must quote, beside a plain old name.
  fakes::git(root_, {"mv", "old.txt", "q\tz.txt"});
  fakes::write_file(root_ / "new one.txt", "n\n");

  auto touched = touched_files(root_, std::nullopt, {});
  ASSERT_TRUE(touched);
  EXPECT_EQ(*touched, (std::vector<std::string>{"a.txt", "q\tz.txt", "t\tx.txt"}));
  auto diff = collect_diff(root_, std::nullopt, {});
  ASSERT_TRUE(diff);
  EXPECT_THAT(*diff, HasSubstr("diff --git a/old.txt \"b/q\\tz.txt\"\n"));
  const std::string whole = *diff + synthesized(root_, untracked_in(root_));
  const auto chunks = split_diff_by_file(whole);
  std::vector<std::string> paths;
  std::string joined;
  for (const auto& chunk : chunks) {
    paths.push_back(chunk.path);
    joined += chunk.diff;
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"a.txt", "q\tz.txt", "t\tx.txt", "new one.txt"}));
  EXPECT_EQ(joined, whole);
}

}  // namespace
}  // namespace nuvex::cli::review
