#include "base/contained_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::base {
namespace {

namespace fs = std::filesystem;
using fakes::list_dir;
using fakes::write_file;

// The folder a test's files sit in, free of links on its way, as the
// callers hand it over.
struct Root {
  fakes::TempDir dir{"nuvex-contained"};
  fs::path path = fs::canonical(dir.path());
  fs::path operator/(const fs::path& p) const { return path / p; }
};

template <class T>
void expect_failure(const Result<T>& result, std::string_view message, std::errc code) {
  ASSERT_FALSE(result.has_value()) << "expected: " << message;
  EXPECT_EQ(result.error().message(), message);
  EXPECT_EQ(file_error_code(result.error()), std::make_error_code(code)) << message;
}

std::uint64_t inode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_ino;
}

const std::string kLinkError = std::make_error_code(std::errc::too_many_symbolic_link_levels).message();

TEST(ContainedFile, RefusesPathsThatLeaveOrMissTheBaseBeforeTouchingDisk) {
  Root root;
  write_file(root / "a.txt", "inside");
  struct Case {
    fs::path base, relative;
    std::string_view message;
  };
  const Case cases[] = {
      {root.path, "../a.txt", "supporting file path must stay within the skill directory"},
      {root.path, "sub/../../a.txt", "supporting file path must stay within the skill directory"},
      {root.path, "/etc/hosts", "supporting file path must stay within the skill directory"},
      {root.path, ".", "supporting file path must name a file"},
      {root.path, "", "supporting file path must name a file"},
      {"relative/base", "a.txt", "skill path must be an absolute normalized path"},
      {root / "x" / "..", "a.txt", "skill path must be an absolute normalized path"},
      {root / "a.txt", "b.txt", "skill path is not a directory"},
      {root.path, std::string("a\0b", 3), "supporting file path contains a NUL byte"},
      {root.path, std::string("d\0/a.txt", 8), "supporting file path contains a NUL byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base.string() + " + " + c.relative.string());
    expect_failure(read_source_file(c.base, c.relative), c.message, std::errc::invalid_argument);
  }
  // The same checks guard writes, and refused writes leave nothing behind.
  expect_failure(write_source_file(root.path, "../escaped.txt", "x"),
                 "supporting file path must stay within the skill directory", std::errc::invalid_argument);
  expect_failure(write_source_file(root.path, std::string("n\0", 2), "x"), "source file path contains a NUL byte",
                 std::errc::invalid_argument);
  expect_failure(create_source_file(root.path, std::string("n\0", 2), "x"), "source file path contains a NUL byte",
                 std::errc::invalid_argument);
  EXPECT_EQ(list_dir(root.path), std::vector<std::string>{"a.txt"});
  EXPECT_FALSE(fs::exists(root.path.parent_path() / "escaped.txt"));
}

TEST(ContainedFile, ReadsPlainNamesAndSkipsDotComponents) {
  Root root;
  write_file(root / "sub" / "b.md", "caf\u00e9\n");
  EXPECT_EQ(read_source_file(root.path, "./sub/./b.md").value(), "caf\u00e9\n");
  EXPECT_EQ(read_source_file(root / "." / "sub", "b.md").value(), "caf\u00e9\n");
}

TEST(ContainedFile, NeverFollowsALinkAnywhereOnThePath) {
  Root root;
  fakes::TempDir outside_dir{"nuvex-outside"};
  const fs::path outside = fs::canonical(outside_dir.path());
  write_file(outside / "secret.txt", "secret");
  write_file(root / "skill" / "real.md", "real");
  fs::create_directory_symlink(outside, root / "skill" / "out");
  fs::create_symlink(outside / "secret.txt", root / "skill" / "leak.md");
  fs::create_symlink(root / "skill" / "real.md", root / "skill" / "alias.md");
  fs::create_directory_symlink(root / "skill", root / "skill-link");

  // A link as the file, even one to a file inside, as a folder of the
  // relative path, and as the base folder itself or one of its folders.
  const std::pair<fs::path, fs::path> cases[] = {
      {root / "skill", "leak.md"},      {root / "skill", "alias.md"},           {root / "skill", "out/secret.txt"},
      {root / "skill-link", "real.md"}, {root / "skill-link" / ".", "real.md"}, {root / "skill" / "out", "secret.txt"},
  };
  for (const auto& [base, relative] : cases) {
    SCOPED_TRACE(base.string() + " + " + relative.string());
    expect_failure(read_source_file(base, relative), kLinkError, std::errc::too_many_symbolic_link_levels);
    expect_failure(write_source_file(base, relative, "planted"), kLinkError, std::errc::too_many_symbolic_link_levels);
  }
  EXPECT_EQ(fakes::read_file(outside / "secret.txt"), "secret");
  EXPECT_EQ(fakes::read_file(root / "skill" / "real.md"), "real");
  EXPECT_EQ(list_dir(outside), std::vector<std::string>{"secret.txt"});
}

TEST(ContainedFile, AnOpenedBaseReadsAsReadSourceFileDoesFromTheFolderItOpened) {
  Root root;
  fakes::TempDir outside_dir{"nuvex-outside"};
  const fs::path outside = fs::canonical(outside_dir.path());
  write_file(outside / "secret.txt", "secret");
  write_file(outside / "a" / "SKILL.md", "outside");
  write_file(root / "skills" / "a" / "SKILL.md", "inside");
  write_file(root / "skills" / "SKILL.md", "top");
  fs::create_directory_symlink(outside, root / "skills" / "out");
  fs::create_symlink(outside / "secret.txt", root / "skills" / "leak.md");
  ::mkfifo((root / "skills" / "pipe").c_str(), 0600);

  auto base = ContainedBase::open(root / "skills");
  ASSERT_TRUE(base);
  EXPECT_EQ(base->read_source_file("a/SKILL.md").value(), "inside");
  EXPECT_EQ(base->read_source_file("./SKILL.md").value(), "top");
  for (const char* relative : {"leak.md", "out/secret.txt"})
    expect_failure(base->read_source_file(relative), kLinkError, std::errc::too_many_symbolic_link_levels);
  expect_failure(base->read_source_file("pipe"), "supporting file is not a regular file", std::errc::invalid_argument);
  expect_failure(base->read_source_file("../x"), "supporting file path must stay within the skill directory",
                 std::errc::invalid_argument);

  // The folder stays the one opened: a link put in its place later is not
  // followed.
  fs::rename(root / "skills", root / "moved");
  fs::create_directory_symlink(outside, root / "skills");
  EXPECT_EQ(base->read_source_file("a/SKILL.md").value(), "inside");
  expect_failure(ContainedBase::open(root / "skills"), kLinkError, std::errc::too_many_symbolic_link_levels);
}

TEST(ContainedFile, RefusesWhatIsNotARegularFileWithoutWaitingOnAPipe) {
  Root root;
  fs::create_directory(root / "folder");
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  // Nobody opens the other end: a blocking open would hang the test.
  expect_failure(read_source_file(root.path, "folder"), "supporting file is not a regular file",
                 std::errc::invalid_argument);
  expect_failure(read_source_file(root.path, "pipe"), "supporting file is not a regular file",
                 std::errc::invalid_argument);
  expect_failure(read_source_file("/dev", "null"), "supporting file is not a regular file",
                 std::errc::invalid_argument);
  expect_failure(read_source_file(root / "pipe", "x"), "skill path is not a directory", std::errc::invalid_argument);
  expect_failure(write_source_file(root.path, "pipe", "x"), "source path is not a regular file",
                 std::errc::invalid_argument);
  expect_failure(create_source_file(root.path, "pipe", "x"), std::make_error_code(std::errc::file_exists).message(),
                 std::errc::file_exists);
  EXPECT_EQ(list_dir(root.path), (std::vector<std::string>{"folder", "pipe"}));
}

TEST(ContainedFile, SourceFilesStopAtOneMebibyteAndMustBeUtf8) {
  Root root;
  write_file(root / "full.yaml", std::string(kSourceFileMaxBytes, 'x'));
  write_file(root / "over.yaml", std::string(kSourceFileMaxBytes + 1, 'x'));
  write_file(root / "latin1.yaml", "caf\xe9");
  EXPECT_EQ(read_source_file(root.path, "full.yaml").value().size(), kSourceFileMaxBytes);
  expect_failure(read_source_file(root.path, "over.yaml"),
                 "supporting file exceeds the maximum encoded size of 1048576 bytes", std::errc::illegal_byte_sequence);
  expect_failure(read_source_file(root.path, "latin1.yaml"), "invalid UTF-8 sequence at byte 3",
                 std::errc::illegal_byte_sequence);
}

TEST(ContainedFile, CharacterLimitCountsCharactersAndBoundsBytesFirst) {
  Root root;
  const std::string snowmen = "\u2603\u2603\u2603";  // three characters, nine bytes
  write_file(root / "three.txt", snowmen);
  write_file(root / "mixed.txt", "a\u2603b");  // three characters, five bytes
  write_file(root / "wide.txt", std::string(13, 'x'));
  const auto read = [&](const char* name, std::uint64_t limit) {
    return read_opened_file(open_contained(root.path, name, ContainedOpen::Read).value(), ReadLimit::Characters, limit);
  };
  EXPECT_EQ(read("three.txt", 3).value(), snowmen);
  EXPECT_EQ(read("mixed.txt", 3).value(), "a\u2603b");
  expect_failure(read("mixed.txt", 2), "supporting file exceeds the maximum size of 2 characters",
                 std::errc::illegal_byte_sequence);
  expect_failure(read("wide.txt", 3), "supporting file exceeds the maximum encoded size of 12 bytes",
                 std::errc::illegal_byte_sequence);
  expect_failure(read("three.txt", std::uint64_t{1} << 62), "configured supporting file size limit is too large",
                 std::errc::invalid_argument);
  expect_failure(read_opened_file(open_contained(root.path, "three.txt", ContainedOpen::Read).value(), ReadLimit::Bytes,
                                  std::numeric_limits<std::uint64_t>::max()),
                 "configured source file size limit is too large", std::errc::invalid_argument);
}

TEST(ContainedFile, WriteReplacesThroughARenameAndKeepsThePermissionBits) {
  Root root;
  ASSERT_TRUE(write_source_file(root.path, "new.yaml", "first\n").has_value());
  EXPECT_EQ(fakes::read_file(root / "new.yaml"), "first\n");

  fakes::set_mode(root / "new.yaml", 0640);
  const auto before = inode_of(root / "new.yaml");
  ASSERT_TRUE(write_source_file(root.path, "new.yaml", "second\n").has_value());
  EXPECT_EQ(fakes::read_file(root / "new.yaml"), "second\n");
  EXPECT_NE(inode_of(root / "new.yaml"), before);
  EXPECT_EQ(fakes::mode_of(root / "new.yaml"), 0640u);
  EXPECT_EQ(list_dir(root.path), std::vector<std::string>{"new.yaml"});

  // The folder is not made.
  expect_failure(write_source_file(root.path, "missing/r.yaml", "x"),
                 std::make_error_code(std::errc::no_such_file_or_directory).message(),
                 std::errc::no_such_file_or_directory);
}

TEST(ContainedFile, RefusesToWriteAFileWithASecondLink) {
  Root root;
  write_file(root / "shared.yaml", "original");
  ASSERT_EQ(::link((root / "shared.yaml").c_str(), (root / "elsewhere.yaml").c_str()), 0);
  expect_failure(write_source_file(root.path, "shared.yaml", "changed"), "source path must have exactly one hard link",
                 std::errc::invalid_argument);
  EXPECT_EQ(fakes::read_file(root / "shared.yaml"), "original");
  EXPECT_EQ(fakes::read_file(root / "elsewhere.yaml"), "original");
  EXPECT_EQ(list_dir(root.path), (std::vector<std::string>{"elsewhere.yaml", "shared.yaml"}));
}

TEST(ContainedFile, CreateMakesOnlyNewFiles) {
  Root root;
  ASSERT_TRUE(create_source_file(root.path, "r.yaml", "made").has_value());
  EXPECT_EQ(fakes::read_file(root / "r.yaml"), "made");
  expect_failure(create_source_file(root.path, "r.yaml", "again"),
                 std::make_error_code(std::errc::file_exists).message(), std::errc::file_exists);
  EXPECT_EQ(fakes::read_file(root / "r.yaml"), "made");
}

// Readers racing a writer see one whole version or the other: the old code
// truncated in place, so a reader could catch an empty or half-written file.
TEST(ContainedFile, AReaderNeverSeesAHalfWrittenFile) {
  Root root;
  const std::string a(256 * 1024, 'a');
  const std::string b(256 * 1024, 'b');
  ASSERT_TRUE(write_source_file(root.path, "r.yaml", a).has_value());
  std::atomic<bool> done = false;
  std::atomic<int> failed_writes = 0;
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i)
      if (!write_source_file(root.path, "r.yaml", i % 2 ? a : b)) ++failed_writes;
    done = true;
  });
  int reads = 0;
  while (!done || reads < 50) {
    const auto text = read_source_file(root.path, "r.yaml");
    ++reads;
    if (!text || (*text != a && *text != b)) {
      done.wait(false);
      writer.join();
      FAIL() << "a reader saw " << (text ? std::to_string(text->size()) + " bytes" : text.error().message());
    }
  }
  writer.join();
  EXPECT_EQ(failed_writes, 0);
  EXPECT_EQ(list_dir(root.path), std::vector<std::string>{"r.yaml"});
}

}  // namespace
}  // namespace nuvex::base
