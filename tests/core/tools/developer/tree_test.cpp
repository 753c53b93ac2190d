#include "core/tools/developer/tree.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::tools::developer {
namespace {

namespace fs = std::filesystem;
using fakes::write_file;

std::string lines(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "x\n";
  return out;
}

class TreeTest : public ::testing::Test {
 protected:
  fakes::TempDir tmp_{"nuvex-tree"};
  fs::path root_ = tmp_ / "root";
  nuvex::testing::ScopedEnv home_{"HOME", (tmp_ / "home").c_str()};
  nuvex::testing::ScopedEnv xdg_{"XDG_CONFIG_HOME", nullptr};
  TreeTool tool_;

  void SetUp() override { fs::create_directories(root_); }

  // The text, checking the result has no annotations and no error.
  std::string tree(const std::string& path, std::uint32_t depth = kDefaultTreeDepth,
                   std::optional<fs::path> cwd = std::nullopt) {
    auto result = tool_.tree_with_cwd({.path = path, .depth = depth}, cwd ? cwd : std::optional(tmp_.path()));
    EXPECT_EQ(result.is_error, false);
    EXPECT_EQ(result.content.size(), 1u);
    const auto& text = std::get<mcp::TextContent>(result.content.at(0));
    EXPECT_FALSE(text.annotations.has_value());
    return text.text;
  }
};

TEST_F(TreeTest, FoldersFirstWithTotals) {
  write_file(root_ / "src/main.rs", lines(120));
  write_file(root_ / "src/lib.rs", lines(30));
  write_file(root_ / "README.md", lines(12));
  EXPECT_EQ(tree("root"), "src/  [150]\n  lib.rs  [30]\n  main.rs  [120]\nREADME.md  [12]\n");

  // Byte order of names, labels in thousands, binary and unreadable-as-text files at 0.
  write_file(root_ / "a10", "");
  write_file(root_ / "a2", lines(999));
  write_file(root_ / "Zed", lines(1999));
  write_file(root_ / "src/big.txt", lines(25400));
  write_file(root_ / "blob.bin", std::string("\x00\xff\xfe", 3));
  write_file(root_ / "no_final_feed", "a\nb");
  write_file(root_ / "crlf", "a\r\nb\r\n");
  EXPECT_EQ(tree("root"),
            "src/  [25K]\n  big.txt  [25K]\n  lib.rs  [30]\n  main.rs  [120]\n"
            "README.md  [12]\nZed  [1K]\na10  [0]\na2  [999]\nblob.bin  [0]\ncrlf  [2]\nno_final_feed  [2]\n");
}

TEST_F(TreeTest, DepthLimit) {
  write_file(root_ / "a/b/x.txt", lines(3));
  write_file(root_ / "a/b/c/y.txt", lines(5));
  EXPECT_EQ(tree("root"), "a/  [3]\n  b/  [3]\n    c/  [0]\n    x.txt  [3]\n");
  EXPECT_EQ(tree("root", 0), "a/  [8]\n  b/  [8]\n    c/  [5]\n      y.txt  [5]\n    x.txt  [3]\n");
  EXPECT_EQ(tree("root", 1), "a/  [0]\n  b/  [0]\n");
}

TEST_F(TreeTest, HiddenAndIgnoredOutsideRepositories) {
  write_file(root_ / ".env", "SECRET=1\n");
  write_file(root_ / ".git/config", "x\n");
  write_file(root_ / ".gitignore", "target/\n*.log\n");
  write_file(root_ / "target/out.o", lines(4));
  write_file(root_ / "run.log", lines(4));
  write_file(root_ / "sub/.ignore", "skip.txt\n");
  write_file(root_ / "sub/skip.txt", lines(4));
  write_file(root_ / "sub/keep.txt", lines(1));
  write_file(tmp_ / "home/.config/git/ignore", "*.tmp\n");
  write_file(root_ / "scratch.tmp", lines(1));
  fs::create_symlink("sub/keep.txt", root_ / "link.txt");
  EXPECT_EQ(tree("root"), "sub/  [1]\n  keep.txt  [1]\n");

  // Not a repository (no .git at all): .gitignore still applies.
  fs::remove_all(root_ / ".git");
  EXPECT_EQ(tree("root"), "sub/  [1]\n  keep.txt  [1]\n");
}

TEST_F(TreeTest, PathsAndErrors) {
  write_file(root_ / "f.txt", lines(2));
  EXPECT_EQ(tree(".", 2, root_), "f.txt  [2]\n");
  EXPECT_EQ(tree(root_.string(), 2, fs::path("/nonexistent")), "f.txt  [2]\n");

  auto not_dir = tool_.tree_with_cwd({.path = "f.txt"}, root_);
  EXPECT_EQ(not_dir.is_error, true);
  EXPECT_EQ(std::get<mcp::TextContent>(not_dir.content.at(0)).text,
            "Path is not a directory: " + (root_ / "f.txt").string());
  auto missing = tool_.tree_with_cwd({.path = "nope"}, root_);
  EXPECT_EQ(missing.is_error, true);
  EXPECT_EQ(std::get<mcp::TextContent>(missing.content.at(0)).text,
            "Path does not exist: " + (root_ / "nope").string());

  fs::create_directories(tmp_ / "empty");
  write_file(tmp_ / "hidden_only/.secret", "x");
  EXPECT_EQ(tree("empty"), "(empty directory)");
  EXPECT_EQ(tree("hidden_only"), "(empty directory)");
}

// Lines are counted as the file streams in, across reads of any size: a
// character cut by a read boundary is still whole, a file cut inside one is not text.
TEST(TreeLines, StreamedCountMatchesTheWholeText) {
  fakes::TempDir tmp{"nuvex-tree-lines"};
  std::string text;
  while (text.size() < 200000) text += "é€😀 line\n";  // 15 bytes a line
  const auto n = static_cast<std::uint64_t>(text.size() / 15);
  struct Case {
    std::string bytes;
    std::uint64_t lines;
  };
  const std::vector<Case> cases = {
      {"", 0},
      {"\n", 1},
      {"abc", 1},
      {text, n},
      {text + "tail", n + 1},
      // The "é" straddles the first 64 KiB read.
      {text.substr(0, 65535) + "é" + text, 65535 / 15 + n},
      {text + "\xF0\x9F\x98", 0},  // ends inside a character
      {"ok\n\xC3(", 0},
  };
  for (const Case& c : cases) {
    write_file(tmp / "f", c.bytes);
    EXPECT_EQ(count_file_lines(tmp / "f"), c.lines) << c.bytes.size();
  }
  EXPECT_EQ(count_file_lines(tmp / "missing"), 0u);
}

TEST(TreeParamsRecord, ReadAndSchema) {
  base::Json args = {{"path", "src"}};
  EXPECT_EQ(from_json(args, base::Tag<TreeParams>{}), (TreeParams{.path = "src", .depth = 2}));
  args = {{"path", "src"}, {"depth", 0}, {"other", true}};
  EXPECT_EQ(from_json(args, base::Tag<TreeParams>{}), (TreeParams{.path = "src", .depth = 0}));
  args = {{"path", "src"}, {"depth", "3"}};
  EXPECT_EQ(from_json(args, base::Tag<TreeParams>{}).error().message(), "invalid type: string \"3\", expected u32");
  args = {{"depth", 1}};
  EXPECT_EQ(from_json(args, base::Tag<TreeParams>{}).error().message(), "missing field `path`");
  EXPECT_EQ(
      base::to_compact(TreeParams::schema()),
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","title":"TreeParams","type":"object",)"
      R"("properties":{"path":{"type":"string"},"depth":{"type":"integer","format":"uint32","default":2,"minimum":0}},)"
      R"("required":["path"]})");
}

}  // namespace
}  // namespace nuvex::tools::developer
