#include "core/hints/import_files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/log.hpp"
#include "core/hints/git_repo.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::hints::import_files {
namespace {

namespace fs = std::filesystem;
using fakes::write_file;
using testing::git;

std::string wrap(const std::string& ref, const std::string& text) {
  return "--- Content from " + ref + " ---\n" + text + "\n--- End of " + ref + " ---";
}

std::vector<std::string> messages(const base::log::Capture& capture, base::log::Level level) {
  std::vector<std::string> out;
  for (const auto& r : capture.records())
    if (r.level == level) out.push_back(r.message);
  return out;
}

TEST(FileReferenceTest, FindsReferencesAfterWhiteSpaceOnly) {
  EXPECT_EQ(FILE_REFERENCE_REGEX.size(), 107u);
  struct Case {
    std::string text;
    std::vector<std::string> paths;
  };
  const std::vector<Case> cases = {
      {"@README", {"README"}},
      {"x@README", {}},
      {"See @docs/guide.md.", {"docs/guide.md"}},
      {"@lib.d/notes", {"lib.d"}},
      {"@src/ @../shared @.env", {"src/", "../shared", ".env"}},
      {"@Makefile-2 @lowercase", {"Makefile-2"}},
      {"a\n@a.tar.gz\t@b.md", {"a.tar.gz", "b.md"}},
      {"mail me@x.com", {}},
      {"\u00a0@README", {"README"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> paths;
    for (const auto& ref : find_file_references(c.text)) {
      paths.push_back(ref.path.string());
      EXPECT_EQ(c.text.substr(ref.start, ref.end - ref.start), "@" + ref.path.string());
    }
    EXPECT_EQ(paths, c.paths) << c.text;
  }
}

TEST(FileReferenceTest, CostIsTheWrapperAroundTheContent) {
  EXPECT_EQ(expanded_output_cost("README", 5), wrap("README", "hello").size());
  EXPECT_EQ(expanded_output_cost("README", SIZE_MAX), std::nullopt);
}

TEST(FileReferenceTest, GitComponentInAnyCase) {
  EXPECT_TRUE(contains_git_metadata_component(".git/config"));
  EXPECT_TRUE(contains_git_metadata_component("a/.GiT/x"));
  EXPECT_FALSE(contains_git_metadata_component("a/.gitignore"));
  EXPECT_FALSE(contains_git_metadata_component("git/.gi"));
}

class ImportTest : public ::testing::Test {
 protected:
  // The hint file `name` in the boundary, read as a project hint file is.
  std::string read(const fs::path& name, const gitignore::Gitignore& ignore) {
    VisitedSet visited;
    return read_referenced_files(root() / name, root(), visited, 0, ignore);
  }
  std::string read(const fs::path& name) { return read(name, gitignore::Gitignore::empty(root())); }
  fs::path root() const { return fs::canonical(dir_.path()) / "r"; }
  void SetUp() override { fs::create_directories(root()); }

  fakes::TempDir dir_;
};

TEST_F(ImportTest, ReplacesReferencesByWrappedFiles) {
  write_file(root() / "README", "hello");
  write_file(root() / "docs/guide.md", "guide");
  write_file(root() / "lib.d", "lib");
  write_file(root() / "AGENTS.md", "@README\nSee @docs/guide.md. x@README @lib.d/notes");
  EXPECT_EQ(read("AGENTS.md"), wrap("README", "hello") + "\nSee " + wrap("docs/guide.md", "guide") + ". x@README " +
                                   wrap("lib.d", "lib") + "/notes");
}

TEST_F(ImportTest, CyclesStopAtReferenceTextsAlreadyBeingExpanded) {
  write_file(root() / "AGENTS.md", "me @AGENTS.md");
  EXPECT_EQ(read("AGENTS.md"), "me " + wrap("AGENTS.md", "me @AGENTS.md"));

  // docs/x.md inside docs/x.md means docs/docs/x.md, yet the same text is not expanded again.
  write_file(root() / "h.md", "@docs/x.md");
  write_file(root() / "docs/x.md", "inner @docs/x.md");
  write_file(root() / "docs/docs/x.md", "never");
  EXPECT_EQ(read("h.md"), wrap("docs/x.md", "inner @docs/x.md"));
}

TEST_F(ImportTest, ImportsThreeLevelsDeep) {
  write_file(root() / "h.md", "@a.md");
  write_file(root() / "a.md", "A @b.md");
  write_file(root() / "b.md", "B @c.md");
  write_file(root() / "c.md", "C @d.md");
  write_file(root() / "d.md", "D");
  EXPECT_EQ(read("h.md"), wrap("a.md", "A " + wrap("b.md", "B " + wrap("c.md", "C @d.md"))));
}

TEST_F(ImportTest, UnsafeReferencesStayAsTextWithAWarning) {
  write_file(dir_.path() / "outside.md", "secret");
  write_file(root() / ".git/config", "[core]");
  write_file(root() / "leak.md", "");
  fs::remove(root() / "leak.md");
  fs::create_symlink(dir_.path() / "outside.md", root() / "leak.md");
  for (std::string ref : {"../outside.md", ".git/config", ".GIT/config", "/etc/hostname", "leak.md"}) {
    write_file(root() / "h.md", "see @" + ref + " now");
    base::log::Capture capture;
    EXPECT_EQ(read("h.md"), "see @" + ref + " now");
    EXPECT_EQ(messages(capture, base::log::Level::Warn),
              std::vector<std::string>{"Skipping unsafe file reference: \"" + ref + "\""});
  }
}

TEST_F(ImportTest, MissingFilesAndDirectoriesStayAsTextSilently) {
  fs::create_directories(root() / "src");
  write_file(root() / "h.md", "@missing.md @src/ @nodir/x.md");
  base::log::Capture capture;
  EXPECT_EQ(read("h.md"), "@missing.md @src/ @nodir/x.md");
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(ImportTest, IgnoredFilesAreNotImported) {
  write_file(root() / "secret.md", "s");
  write_file(root() / "open.md", "o");
  write_file(root() / "h.md", "@secret.md @open.md");
  gitignore::GitignoreBuilder builder(root());
  ASSERT_TRUE(builder.add_line("secret.md"));
  base::log::Capture capture;
  EXPECT_EQ(read("h.md", std::move(builder).build()), "@secret.md " + wrap("open.md", "o"));
  EXPECT_EQ(messages(capture, base::log::Level::Debug),
            std::vector<std::string>{"Skipping ignored file reference: " + base::quoted_path(root() / "secret.md")});
}

TEST_F(ImportTest, SixtyFifthReferenceIsKept) {
  std::string hint, expected;
  for (int i = 0; i < 65; ++i) {
    std::string name = "f" + std::to_string(i) + ".md";
    write_file(root() / name, "x");
    hint += "@" + name + "\n";
    expected += (i < 64 ? wrap(name, "x") : "@" + name) + "\n";
  }
  write_file(root() / "h.md", hint);
  EXPECT_EQ(read("h.md"), expected);
}

TEST_F(ImportTest, OversizedImportExhaustsTheBudget) {
  write_file(root() / "big.md", std::string(2 * 1024 * 1024, 'b'));
  write_file(root() / "small.md", "s");
  write_file(root() / "h.md", "@small.md @big.md @small.md");
  EXPECT_EQ(read("h.md"), wrap("small.md", "s") + " @big.md @small.md");
}

TEST_F(ImportTest, BudgetSpentToTheLastByteKeepsLaterReferences) {
  write_file(root() / "a.md", "aaaa");
  write_file(root() / "b.md", "b");
  ImportBudget budget;
  budget.remaining_bytes = *expanded_output_cost("a.md", 4);
  VisitedSet visited;
  auto ignore = gitignore::Gitignore::empty(root());
  EXPECT_EQ(expand_file_content("@a.md @b.md", root() / "h.md", import_boundary(root()), visited, 0, ignore, budget),
            wrap("a.md", "aaaa") + " @b.md");
  EXPECT_TRUE(budget.exhausted);
  EXPECT_EQ(budget.remaining_bytes, 0u);
  // The second reference meets the exhausted budget before it is counted.
  EXPECT_EQ(budget.remaining_references, 63u);
}

TEST_F(ImportTest, LongTextIsNotSearched) {
  write_file(root() / "README", "r");
  std::string text = "@README " + std::string(200000 - 8, 'x');
  write_file(root() / "h.md", text);
  base::log::Capture capture;
  EXPECT_EQ(read("h.md"), text);
  EXPECT_EQ(
      messages(capture, base::log::Level::Warn),
      std::vector<std::string>{"Content too large for file reference parsing: 200000 bytes (limit: 131072 bytes)"});
}

TEST_F(ImportTest, HintFilesThatMayNotOrCannotBeReadGiveNothing) {
  write_file(dir_.path() / "elsewhere.md", "outside");
  fs::create_symlink(dir_.path() / "elsewhere.md", root() / "linked.md");
  write_file(root() / "bad.md", "\xff\xfe");
  write_file(root() / "inside.md", "fine");
  fs::create_symlink(root() / "inside.md", root() / "alias.md");
  // Larger than any model could take: refused, not read whole.
  write_file(root() / "huge.md", "");
  fs::resize_file(root() / "huge.md", (std::uintmax_t{64} << 20) + 1);

  base::log::Capture capture;
  EXPECT_EQ(read("linked.md"), "");
  EXPECT_EQ(read("bad.md"), "");
  EXPECT_EQ(read("huge.md"), "");
  EXPECT_EQ(read("alias.md"), "fine");
  VisitedSet visited;
  EXPECT_EQ(read_referenced_files(root() / "inside.md", root() / "gone", visited, 0, gitignore::Gitignore::empty("/")),
            "");
  EXPECT_EQ(messages(capture, base::log::Level::Warn),
            (std::vector<std::string>{
                "Skipping unsafe hint file " + base::quoted_path(root() / "linked.md") + ": Include: '" +
                    root().string() + "/linked.md' is outside the import boundary '" + root().string() + "'",
                "Could not read file " + base::quoted_path(root() / "bad.md") + ": stream did not contain valid UTF-8",
                "Could not read file " + base::quoted_path(root() / "huge.md") + ": File too large",
                "Skipping unsafe hint file " + base::quoted_path(root() / "inside.md") +
                    ": Import boundary directory not found",
            }));
}

TEST_F(ImportTest, BareRepositoryInsideTheBoundaryIsRefused) {
  git(root(), {"init", "-q", "--bare", "store"});
  write_file(root() / "store/notes.md", "n");
  write_file(root() / "h.md", "@store/notes.md @store/HEAD");
  base::log::Capture capture;
  EXPECT_EQ(read("h.md"), "@store/notes.md @store/HEAD");
  EXPECT_EQ(messages(capture, base::log::Level::Warn).size(), 2u);
  EXPECT_EQ(
      validate_canonical_path(root() / "store/notes.md", import_boundary(root()), "store/notes.md").error().message(),
      "Git metadata path not allowed: 'store/notes.md'");
}

TEST_F(ImportTest, GitPointerFilesNameGitDirectoriesOfTheBoundary) {
  // A submodule-style pointer to a directory that carries no git markers,
  // and its common directory, are both metadata.
  write_file(root() / ".git", "gitdir: meta/store \r\nignored second line");
  write_file(root() / "meta/store/commondir", "../common\n");
  write_file(root() / "meta/store/f.md", "x");
  write_file(root() / "meta/common/g.md", "y");
  ImportBoundary boundary = import_boundary(root());
  EXPECT_EQ(boundary.git_dirs, (std::vector<fs::path>{root() / "meta/store", root() / "meta/common"}));
  write_file(root() / "h.md", "@meta/store/f.md @meta/common/g.md");
  EXPECT_EQ(read("h.md"), "@meta/store/f.md @meta/common/g.md");
}

TEST_F(ImportTest, WorktreeHintFilesImportAndKnowTheirGitDirectories) {
  fs::path main = root() / "main";
  fs::create_directories(main);
  git(main, {"init", "-q"});
  git(main, {"commit", "-q", "--allow-empty", "-m", "init"});
  git(main, {"worktree", "add", "-q", "../wt"});
  fs::path wt = root() / "wt";
  EXPECT_EQ(import_boundary(wt).git_dirs, (std::vector<fs::path>{main / ".git/worktrees/wt", main / ".git"}));
  write_file(wt / "README.md", "readme");
  write_file(wt / "AGENTS.md", "@README.md");
  VisitedSet visited;
  EXPECT_EQ(read_referenced_files(wt / "AGENTS.md", wt, visited, 0, gitignore::Gitignore::empty(wt)),
            wrap("README.md", "readme"));
}

TEST_F(ImportTest, GitPointersAreSmallPlainUtf8Files) {
  write_file(root() / "ok", std::string(4096, 'a'));
  write_file(root() / "big", std::string(4097, 'a'));
  write_file(root() / "binary", "\xff");
  fs::create_symlink(root() / "ok", root() / "link");
  EXPECT_EQ(read_git_pointer(root() / "ok"), std::string(4096, 'a'));
  EXPECT_EQ(read_git_pointer(root() / "big"), std::nullopt);
  EXPECT_EQ(read_git_pointer(root() / "binary"), std::nullopt);
  EXPECT_EQ(read_git_pointer(root() / "link"), std::nullopt);
  EXPECT_EQ(read_git_pointer(root()), std::nullopt);

  fs::create_directories(root() / "d");
  EXPECT_EQ(resolve_git_path(root(), "  d \nx"), root() / "d");
  EXPECT_EQ(resolve_git_path("/nowhere", (root() / "d").string()), root() / "d");
  EXPECT_EQ(resolve_git_path(root(), " \n d"), std::nullopt);
  EXPECT_EQ(resolve_git_path(root(), "ok"), std::nullopt);
}

}  // namespace
}  // namespace nuvex::hints::import_files
