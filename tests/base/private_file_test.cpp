#include "base/private_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

#include "fakes/temp_dir.hpp"

namespace nuvex::base {
namespace {

namespace fs = std::filesystem;

using fakes::list_dir;
using fakes::mode_of;

class PrivateFileTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::current_path(old_cwd_); }
  const fakes::TempDir temp_{"nuvex-private-file"};
  const fs::path dir_ = temp_.path();
  const fs::path old_cwd_ = fs::current_path();
};

TEST_F(PrivateFileTest, CreatesMissingDirectoriesAndAnOwnerOnlyFile) {
  const mode_t old_mask = ::umask(0);  // the mode must not depend on the caller's mask
  const fs::path target = dir_ / "a" / "b" / "secrets.yaml";
  auto r = write_private_file(target, "key: value\n");
  ::umask(old_mask);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(fakes::read_file(target), "key: value\n");
  EXPECT_EQ(mode_of(target), 0600);
  EXPECT_EQ(list_dir(target.parent_path()), std::vector<std::string>{"secrets.yaml"});
}

TEST_F(PrivateFileTest, ReplacesAnExistingFileWithANewOwnerOnlyOne) {
  const fs::path target = dir_ / "token.json";
  fakes::write_file(target, "old contents");
  fs::permissions(target, fs::perms(0644));
  // A reader that opened the old file keeps seeing it whole: the file is
  // replaced, never rewritten in place.
  std::ifstream reader(target, std::ios::binary);

  ASSERT_TRUE(write_private_file(target, "new").has_value());

  EXPECT_EQ(fakes::read_file(target), "new");
  EXPECT_EQ(mode_of(target), 0600);
  std::stringstream old;
  old << reader.rdbuf();
  EXPECT_EQ(old.str(), "old contents");
  EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"token.json"});
}

TEST_F(PrivateFileTest, WritesThroughOneSymbolicLink) {
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directories(dir_ / "config");
  const fs::path real = dir_ / "elsewhere" / "secrets.yaml";
  const fs::path link = dir_ / "config" / "secrets.yaml";
  fakes::write_file(real, "old");
  fs::create_symlink(real, link);

  ASSERT_TRUE(write_private_file(link, "new").has_value());

  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fakes::read_file(real), "new");
  EXPECT_EQ(mode_of(real), 0600);
  EXPECT_EQ(list_dir(dir_ / "elsewhere"), std::vector<std::string>{"secrets.yaml"});
}

TEST_F(PrivateFileTest, RelativeLinkIsTakenFromTheLinksDirectory) {
  fs::create_directories(dir_ / "config" / "real");
  const fs::path link = dir_ / "config" / "secrets.yaml";
  fs::create_symlink("real/secrets.yaml", link);
  // A same-named folder under the working directory must not be used.
  fs::create_directories(dir_ / "real");
  fs::current_path(dir_);

  ASSERT_TRUE(write_private_file(link, "x").has_value());

  EXPECT_EQ(fakes::read_file(dir_ / "config" / "real" / "secrets.yaml"), "x");
  EXPECT_TRUE(fs::is_empty(dir_ / "real"));
}

TEST_F(PrivateFileTest, DanglingLinkGetsItsTargetCreated) {
  const fs::path link = dir_ / "secrets.yaml";
  fs::create_symlink(dir_ / "target.yaml", link);

  ASSERT_TRUE(write_private_file(link, "x").has_value());

  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fakes::read_file(dir_ / "target.yaml"), "x");
}

TEST_F(PrivateFileTest, LinkToALinkIsRefusedAndNothingChanges) {
  const fs::path real = dir_ / "real.yaml";
  fakes::write_file(real, "old");
  fs::create_symlink(real, dir_ / "middle.yaml");
  const fs::path link = dir_ / "secrets.yaml";
  fs::create_symlink(dir_ / "middle.yaml", link);

  auto r = write_private_file(link, "new");

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "Too many symlink levels (or a cycle) while resolving private file path: \"" + link.string() + "\"");
  ASSERT_NE(r.error().find<std::error_code>(), nullptr);
  EXPECT_EQ(*r.error().find<std::error_code>(), std::errc::invalid_argument);
  EXPECT_EQ(fakes::read_file(real), "old");
  EXPECT_EQ(list_dir(dir_), (std::vector<std::string>{"middle.yaml", "real.yaml", "secrets.yaml"}));
}

TEST_F(PrivateFileTest, LinkCycleIsRefused) {
  fs::create_symlink(dir_ / "b", dir_ / "a");
  fs::create_symlink(dir_ / "a", dir_ / "b");
  auto r = write_private_file(dir_ / "a", "x");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("Too many symlink levels (or a cycle)"));
}

TEST_F(PrivateFileTest, BareFileNameIsWrittenInTheWorkingDirectory) {
  fs::current_path(dir_);
  ASSERT_TRUE(write_private_file("secrets.yaml", "x").has_value());
  EXPECT_EQ(fakes::read_file(dir_ / "secrets.yaml"), "x");
  EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"secrets.yaml"});
}

TEST_F(PrivateFileTest, FailedReplaceLeavesNoTemporaryFileAndKeepsTheTarget) {
  // A directory cannot be replaced by a file: the final rename fails.
  const fs::path target = dir_ / "occupied";
  fs::create_directories(target / "inside");

  auto r = write_private_file(target, "x");

  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().find<std::error_code>(), nullptr);
  EXPECT_EQ(*r.error().find<std::error_code>(), std::errc::is_a_directory);
  EXPECT_EQ(list_dir(dir_), std::vector<std::string>{"occupied"});
  EXPECT_TRUE(fs::is_directory(target / "inside"));
}

TEST_F(PrivateFileTest, DirectoryThatCannotBeCreatedIsAnIoError) {
  fakes::write_file(dir_ / "file", "");
  auto r = write_private_file(dir_ / "file" / "sub" / "secrets.yaml", "x");
  ASSERT_FALSE(r.has_value());
  ASSERT_NE(r.error().find<std::error_code>(), nullptr);
  EXPECT_EQ(*r.error().find<std::error_code>(), std::errc::not_a_directory);
}

TEST_F(PrivateFileTest, TargetPathResolution) {
  fs::create_directories(dir_ / "d");
  fakes::write_file(dir_ / "d" / "real", "");
  fs::create_symlink(dir_ / "d" / "real", dir_ / "abs");
  fs::create_symlink("d/real", dir_ / "rel");
  fs::create_symlink("d/missing", dir_ / "dangling");
  struct Case {
    std::string name;
    fs::path expected;
  };
  const Case cases[] = {
      {"missing", dir_ / "missing"},
      {"d/real", dir_ / "d" / "real"},
      {"abs", dir_ / "d" / "real"},
      {"rel", dir_ / "d/real"},
      {"dangling", dir_ / "d/missing"},
  };
  for (const auto& c : cases) {
    auto r = private_file_target_path(dir_ / c.name);
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(*r, c.expected) << c.name;
  }
}

TEST(DebugQuoteTest, EscapesLikeDebugOutput) {
  const std::pair<std::string, std::string> cases[] = {
      {"/tmp/x/config.yaml", R"("/tmp/x/config.yaml")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"line\nnext\ttab\rcr", R"("line\nnext\ttab\rcr")"},
      {std::string("nul\0x", 5), R"("nul\0x")"},
      {"\x1b[0m", R"("\u{1b}[0m")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},
      {"bad\xff", R"("bad\xff")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_quote(in), out) << in;
}

}  // namespace
}  // namespace nuvex::base
