#include "core/tools/developer/edit.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "fakes/temp_dir.hpp"

namespace nuvex::tools::developer {
namespace {

namespace fs = std::filesystem;
using fakes::read_file;
using fakes::write_file;

std::string text_of(const mcp::CallToolResult& result) {
  EXPECT_EQ(result.content.size(), 1u);
  const auto& text = std::get<mcp::TextContent>(result.content.at(0));
  // Every text of these tools is visible to the model alone at priority 0.
  EXPECT_EQ(text.annotations,
            (mcp::Annotations{.audience = std::nullopt, .priority = 0.0, .last_modified = std::nullopt}));
  EXPECT_FALSE(result.structured_content.has_value());
  return text.text;
}

std::string numbered(int from, int to) {
  std::string out;
  for (int i = from; i <= to; ++i) out += "line " + std::to_string(i) + "\n";
  return out;
}

TEST(EditText, LineRules) {
  struct Case {
    std::string_view text;
    std::size_t lines;
  };
  for (const Case& c : std::vector<Case>{{"", 0}, {"a", 1}, {"a\n", 1}, {"\n\n", 2}, {"a\r\nb", 2}, {"a\nb\n", 2}})
    EXPECT_EQ(count_lines(c.text), c.lines) << c.text;
  EXPECT_EQ(split_lines("a\r\nb\n\nc"), (std::vector<std::string_view>{"a", "b", "", "c"}));
  EXPECT_EQ(get_line_context("1\n2\n3\n4\n5\n", 1, 1), "1\n2");
  EXPECT_EQ(get_line_context("1\n2\n3\n4\n5\n", 3, 1), "2\n3\n4");
  EXPECT_EQ(get_line_context("1\n2\n3\n4\n5\n", 5, 2), "3\n4\n5");
  EXPECT_EQ(get_line_context("1\n2", 3, 1), "2");
}

TEST(EditText, ResolvePath) {
  const fs::path proj = "/work/proj";
  EXPECT_EQ(resolve_path("src/a.rs", proj), fs::path("/work/proj/src/a.rs"));
  EXPECT_EQ(resolve_path("~/a.txt", proj), fs::path("/work/proj/~/a.txt"));
  EXPECT_EQ(resolve_path("../x/./y", proj), fs::path("/work/proj/../x/./y"));
  EXPECT_EQ(resolve_path("/etc/hosts", proj), fs::path("/etc/hosts"));
  EXPECT_EQ(resolve_path("a", std::nullopt), fs::current_path() / "a");
}

TEST(EditText, ReplacesTheOneOccurrence) {
  struct Case {
    std::string_view content, before, after, expected;
  };
  for (const Case& c : std::vector<Case>{
           {"fn a() {}\nfn b() {}\n", "fn b", "fn c", "fn a() {}\nfn c() {}\n"},
           {"aaa", "aa", "X", "Xa"},  // occurrences do not overlap
           {"", "", "new", "new"},    // an empty text occurs once in an empty file
           {"keep\ndrop\n", "drop\n", "", "keep\n"},
       })
    EXPECT_EQ(string_replace(c.content, c.before, c.after), std::string(c.expected)) << c.content;
}

TEST(EditText, SeveralOccurrencesShowTheFirstTwo) {
  std::string content = "a\nTODO\nc\nd\nTODO\nf\ng\nh\nTODO\n";
  EXPECT_EQ(string_replace(content, "TODO", "x").error(),
            "Found 3 matches. Please provide more context to identify a unique match:\n"
            "\nMatch 1 (line 2):\n```\na\nTODO\nc\n```"
            "\nMatch 2 (line 5):\n```\nd\nTODO\nf\n```"
            "\n\n...and 1 more");

  // An empty text occurs before every character (not byte) and at the end.
  EXPECT_EQ(string_replace("é\nb", "", "x").error(),
            "Found 4 matches. Please provide more context to identify a unique match:\n"
            "\nMatch 1 (line 1):\n```\né\nb\n```"
            "\nMatch 2 (line 1):\n```\né\nb\n```"
            "\n\n...and 2 more");
  EXPECT_EQ(string_replace("xx", "x", "y").error(),
            "Found 2 matches. Please provide more context to identify a unique match:\n"
            "\nMatch 1 (line 1):\n```\nxx\n```\nMatch 2 (line 1):\n```\nxx\n```");
}

TEST(EditText, NoOccurrenceGivesHintAndPreview) {
  const std::string content = "use std::io;\n\nfn main() {\n    run();\n}\n";
  // The blank line's trimmed text is contained in anything, so it comes first.
  EXPECT_EQ(string_replace(content, "    fn main() {\n  go();", "x").error(),
            "No match found for the specified text.\n\nDid you mean:\n```\nuse std::io;\n\nfn main() {\n    run();\n```"
            "\n\nFile preview:\n```\n   1: use std::io;\n   2: \n   3: fn main() {\n   4:     run();\n   5: }\n```");
  // A first line with only white space gives no hint.
  EXPECT_EQ(string_replace("abc\n", "  \nzzz", "x").error(),
            "No match found for the specified text.\n\nFile preview:\n```\n   1: abc\n```");
  EXPECT_EQ(string_replace("", "zzz", "x").error(),
            "No match found for the specified text.\n\nFile preview:\n```\n(file is empty)\n```");

  const std::string long_file = numbered(1, 25);
  const std::string message = string_replace(long_file, "nothing like it", "x").error();
  EXPECT_NE(message.find("File preview:\n```\n   1: line 1\n   2: line 2\n"), std::string::npos) << message;
  EXPECT_TRUE(message.ends_with("  20: line 20\n... (5 more lines)\n```")) << message;
  EXPECT_EQ(message.find("Did you mean"), std::string::npos);
}

class EditToolsTest : public ::testing::Test {
 protected:
  fakes::TempDir tmp_{"nuvex-edit"};
  EditTools tools_;

  mcp::CallToolResult write(const std::string& path, const std::string& content) {
    return tools_.file_write_with_cwd({.path = path, .content = content}, tmp_.path());
  }
  mcp::CallToolResult edit(const std::string& path, const std::string& before, const std::string& after) {
    return tools_.file_edit_with_cwd({.path = path, .before = before, .after = after}, tmp_.path());
  }
  // The folder holds nothing but `names`: no temporary file was left behind.
  void expect_only(const fs::path& dir, std::vector<std::string> names) { EXPECT_EQ(fakes::list_dir(dir), names); }
};

TEST_F(EditToolsTest, WriteCreatesThenOverwrites) {
  auto created = write("a/b/notes.md", "one\ntwo\nthree\n");
  EXPECT_EQ(text_of(created), "Created a/b/notes.md (3 lines)");
  EXPECT_EQ(created.is_error, false);
  EXPECT_EQ(read_file(tmp_ / "a/b/notes.md"), "one\ntwo\nthree\n");

  EXPECT_EQ(text_of(write("a/b/notes.md", "")), "Wrote a/b/notes.md (0 lines)");
  EXPECT_EQ(read_file(tmp_ / "a/b/notes.md"), "");
  EXPECT_EQ(text_of(write((tmp_ / "crlf.txt").string(), "x\r\ny")),
            "Created " + (tmp_ / "crlf.txt").string() + " (2 lines)");
  EXPECT_EQ(read_file(tmp_ / "crlf.txt"), "x\r\ny");
  expect_only(tmp_ / "a/b", {"notes.md"});
}

TEST_F(EditToolsTest, WriteFailures) {
  fs::create_directories(tmp_ / "dir");
  auto result = write("dir", "x");
  EXPECT_EQ(text_of(result), "Failed to write dir: Is a directory (os error 21)");
  EXPECT_EQ(result.is_error, true);
  expect_only(tmp_ / "dir", {});

  write_file(tmp_ / "plain", "x");
  EXPECT_EQ(text_of(write("plain/sub/f.txt", "x")),
            "Failed to create directory " + (tmp_ / "plain/sub").string() + ": Not a directory (os error 20)");
}

TEST_F(EditToolsTest, ReplacementKeepsModeLinksAndFolder) {
  // The mode of the old file stays; a new file gets 0666 less the umask.
  write_file(tmp_ / "script.sh", "old");
  fakes::set_mode(tmp_ / "script.sh", 0751);
  write("script.sh", "new");
  EXPECT_EQ(fakes::mode_of(tmp_ / "script.sh"), 0751u);
  const mode_t old_umask = ::umask(027);
  write("fresh.txt", "x");
  ::umask(old_umask);
  EXPECT_EQ(fakes::mode_of(tmp_ / "fresh.txt"), 0640u);

  // Through a symbolic link the link's target is replaced and the link stays.
  write_file(tmp_ / "real/config", "a = 1\n");
  fs::create_symlink("real/config", tmp_ / "link");
  EXPECT_EQ(text_of(edit("link", "a = 1", "a = 2")), "Edited link (1 lines -> 1 lines)");
  EXPECT_TRUE(fs::is_symlink(tmp_ / "link"));
  EXPECT_EQ(read_file(tmp_ / "real/config"), "a = 2\n");
  EXPECT_EQ(text_of(write("link", "b\n")), "Wrote link (1 lines)");
  EXPECT_TRUE(fs::is_symlink(tmp_ / "link"));
  EXPECT_EQ(read_file(tmp_ / "real/config"), "b\n");
  // A dangling link gets its target created.
  fs::create_symlink("real/later", tmp_ / "dangling");
  EXPECT_EQ(text_of(write("dangling", "c")), "Created dangling (1 lines)");
  EXPECT_EQ(read_file(tmp_ / "real/later"), "c");

  // A file with two names is rewritten in place, so both see the change.
  write_file(tmp_ / "one", "shared\n");
  fs::create_hard_link(tmp_ / "one", tmp_ / "two");
  EXPECT_EQ(text_of(edit("one", "shared", "changed")), "Edited one (1 lines -> 1 lines)");
  EXPECT_EQ(read_file(tmp_ / "two"), "changed\n");
  EXPECT_EQ(fs::hard_link_count(tmp_ / "one"), 2u);

  // A replaced file is a new file: a reader holding the old one keeps it whole.
  write_file(tmp_ / "big.txt", "before\n");
  struct stat old_st {};
  ASSERT_EQ(::stat((tmp_ / "big.txt").c_str(), &old_st), 0);
  write("big.txt", "after\n");
  struct stat new_st {};
  ASSERT_EQ(::stat((tmp_ / "big.txt").c_str(), &new_st), 0);
  EXPECT_NE(old_st.st_ino, new_st.st_ino);
  expect_only(tmp_.path(), {"big.txt", "dangling", "fresh.txt", "link", "one", "real", "script.sh", "two"});
}

// Root writes into any folder, so under root the tools run in a child that
// has given root up.
TEST_F(EditToolsTest, FolderThatRefusesTemporaryFiles) {
  write_file(tmp_ / "locked/file.txt", "old\n");
  fakes::set_mode(tmp_.path(), 0755);
  fakes::set_mode(tmp_ / "locked/file.txt", 0666);
  fakes::set_mode(tmp_ / "locked", 0555);
  const auto check = [&] {
    EXPECT_EQ(text_of(edit("locked/file.txt", "old", "new")), "Edited locked/file.txt (1 lines -> 1 lines)");
    EXPECT_EQ(text_of(write("locked/other.txt", "x")),
              "Failed to write locked/other.txt: Permission denied (os error 13)");
  };
  if (::geteuid() != 0) {
    check();
  } else {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      check();
      ::_exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  EXPECT_EQ(read_file(tmp_ / "locked/file.txt"), "new\n");
  fakes::set_mode(tmp_ / "locked", 0755);
  expect_only(tmp_ / "locked", {"file.txt"});
}

TEST_F(EditToolsTest, EditResultsAndFailures) {
  write_file(tmp_ / "main.rs", "fn main() {\n    old();\n}\n");
  auto edited = edit("main.rs", "    old();\n", "    new();\n    more();\n");
  EXPECT_EQ(text_of(edited), "Edited main.rs (1 lines -> 2 lines)");
  EXPECT_EQ(edited.is_error, false);
  EXPECT_EQ(read_file(tmp_ / "main.rs"), "fn main() {\n    new();\n    more();\n}\n");
  EXPECT_EQ(text_of(edit("main.rs", "    more();\n", "")), "Edited main.rs (1 lines -> 0 lines)");

  // A failed edit leaves the file alone.
  const std::string before = read_file(tmp_ / "main.rs");
  auto missing = edit("main.rs", "nowhere", "x");
  EXPECT_EQ(missing.is_error, true);
  EXPECT_TRUE(text_of(missing).starts_with("No match found for the specified text."));
  EXPECT_EQ(read_file(tmp_ / "main.rs"), before);

  write_file(tmp_ / "binary.bin", std::string("ab\xff\xfe", 4));
  EXPECT_EQ(text_of(edit("binary.bin", "ab", "x")), "Failed to read binary.bin: stream did not contain valid UTF-8");
  EXPECT_EQ(read_file(tmp_ / "binary.bin"), std::string("ab\xff\xfe", 4));
  EXPECT_EQ(text_of(edit("absent.txt", "a", "b")), "Failed to read absent.txt: No such file or directory (os error 2)");
  fs::create_directories(tmp_ / "folder");
  EXPECT_EQ(text_of(edit("folder", "a", "b")), "Failed to read folder: Is a directory (os error 21)");
}

// Edits of one file from many threads, through different spellings of its
// path, all land: none is lost between another's read and write.
TEST_F(EditToolsTest, ConcurrentEditsOfOneFileAllLand) {
  constexpr int kLines = 64;
  write_file(tmp_ / "sub/shared.txt", numbered(1, kLines));
  fs::create_symlink("sub/shared.txt", tmp_ / "alias");
  const std::vector<std::string> spellings = {"sub/shared.txt", "alias", "sub/../sub/shared.txt",
                                              (tmp_ / "sub/./shared.txt").string()};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = t + 1; i <= kLines; i += 8) {
        const std::string line = "line " + std::to_string(i) + "\n";
        auto result =
            edit(spellings[static_cast<std::size_t>(i) % spellings.size()], line, "LINE " + std::to_string(i) + "\n");
        EXPECT_EQ(result.is_error, false) << text_of(result);
      }
    });
  for (auto& thread : threads) thread.join();

  std::string expected;
  for (int i = 1; i <= kLines; ++i) expected += "LINE " + std::to_string(i) + "\n";
  EXPECT_EQ(read_file(tmp_ / "sub/shared.txt"), expected);
  expect_only(tmp_ / "sub", {"shared.txt"});
}

}  // namespace
}  // namespace nuvex::tools::developer
