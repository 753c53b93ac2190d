#include "base/folder.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "base/staged_folders.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::base {
namespace {

namespace fs = std::filesystem;
using fakes::list_dir;
using fakes::mode_of;
using fakes::read_file;
using fakes::write_file;

Fd opened(const fs::path& path) {
  auto fd = open_folder(path);
  EXPECT_TRUE(fd) << fd.error().message();
  return fd ? std::move(*fd) : Fd();
}

TEST(Folder, ReplaceIsWholeOrNothingToAReaderAndLeavesNoTemporaryFile) {
  fakes::TempDir root{"nuvex-folder"};
  const Fd dir = opened(root.path());
  const std::string a(256 * 1024, 'a');
  const std::string b(256 * 1024, 'b');
  ASSERT_TRUE(replace_file_at(dir.get(), "notes.txt", a));
  std::atomic<bool> done = false;
  std::atomic<int> failed_writes = 0;
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i)
      if (!replace_file_at(dir.get(), "notes.txt", i % 2 ? a : b)) ++failed_writes;
    done = true;
  });
  int reads = 0;
  std::string seen;
  while (!done || reads < 50) {
    const std::string text = read_file(root / "notes.txt");
    ++reads;
    if (text != a && text != b) {
      seen = std::to_string(text.size()) + " bytes";
      break;
    }
  }
  writer.join();
  EXPECT_EQ(seen, "") << "a reader saw a part of a file";
  EXPECT_EQ(failed_writes, 0);
  EXPECT_EQ(list_dir(root.path()), std::vector<std::string>{"notes.txt"});
}

TEST(Folder, ReplaceGivesTheModeAskedForOrTheUmasksDefault) {
  fakes::TempDir root{"nuvex-folder"};
  const Fd dir = opened(root.path());
  const mode_t old_mask = ::umask(022);
  ASSERT_TRUE(replace_file_at(dir.get(), "plain", "x"));
  ASSERT_TRUE(replace_file_at(dir.get(), "kept", "x", 0604));
  ::umask(old_mask);
  EXPECT_EQ(mode_of(root / "plain"), 0644u);
  EXPECT_EQ(mode_of(root / "kept"), 0604u);
  EXPECT_EQ(read_file(root / "kept"), "x");
}

TEST(Folder, ReplaceRefusesALinkAndAFailedReplaceKeepsWhatWasThere) {
  fakes::TempDir root{"nuvex-folder"};
  fakes::TempDir outside{"nuvex-outside"};
  write_file(outside / "secret", "kept");
  fs::create_symlink(outside / "secret", root / "link");
  fs::create_directory(root / "folder");
  write_file(root / "folder" / "inside", "inside");
  const Fd dir = opened(root.path());

  auto through_link = replace_file_at(dir.get(), "link", "planted");
  ASSERT_FALSE(through_link);
  EXPECT_EQ(file_error_code(through_link.error()), std::errc::too_many_symbolic_link_levels);
  EXPECT_TRUE(fs::is_symlink(root / "link"));
  EXPECT_EQ(read_file(outside / "secret"), "kept");

  // The rename fails over a folder: the temporary file goes with it.
  auto over_folder = replace_file_at(dir.get(), "folder", "x");
  ASSERT_FALSE(over_folder);
  EXPECT_EQ(read_file(root / "folder" / "inside"), "inside");
  EXPECT_EQ(list_dir(root.path()), (std::vector<std::string>{"folder", "link"}));

  auto nul = replace_file_at(dir.get(), std::string("a\0b", 3), "x");
  ASSERT_FALSE(nul);
  EXPECT_EQ(file_error_code(nul.error()), std::errc::invalid_argument);
}

TEST(Folder, OpensFoldersByNameWithoutFollowingALink) {
  fakes::TempDir root{"nuvex-folder"};
  fs::create_directory(root / "real");
  fs::create_directory_symlink(root / "real", root / "alias");
  write_file(root / "file", "x");
  const Fd dir = opened(root.path());

  EXPECT_TRUE(open_folder_at(dir.get(), "real"));
  EXPECT_EQ(file_error_code(open_folder_at(dir.get(), "alias").error()), std::errc::not_a_directory);
  EXPECT_EQ(file_error_code(open_folder_at(dir.get(), "file").error()), std::errc::not_a_directory);
  EXPECT_EQ(file_error_code(open_folder(root / "alias").error()), std::errc::not_a_directory);
  EXPECT_TRUE(open_folder(root / "alias", LinkAtEnd::Follow));
  EXPECT_EQ(file_error_code(open_at(dir.get(), "alias", O_RDONLY).error()), std::errc::too_many_symbolic_link_levels);

  auto made = open_or_make_folder_at(dir.get(), "new");
  ASSERT_TRUE(made);
  EXPECT_TRUE(fs::is_directory(root / "new"));
  EXPECT_TRUE(open_or_make_folder_at(dir.get(), "new"));
  EXPECT_FALSE(open_or_make_folder_at(dir.get(), "alias"));

  auto names = list_folder(dir.get());
  ASSERT_TRUE(names);
  std::ranges::sort(*names);
  EXPECT_EQ(*names, (std::vector<std::string>{"alias", "file", "new", "real"}));
  // The listing leaves the shared position where it can list again.
  EXPECT_EQ(list_folder(dir.get())->size(), 4u);
}

TEST(Folder, RemovingContentsRemovesLinksInsideWithoutFollowingThem) {
  fakes::TempDir root{"nuvex-folder"};
  fakes::TempDir outside{"nuvex-outside"};
  write_file(outside / "keep" / "file", "kept");
  write_file(root / "skill" / "a" / "b" / "deep.md", "x");
  write_file(root / "skill" / "SKILL.md", "x");
  fs::create_directory_symlink(outside / "keep", root / "skill" / "a" / "to-outside");
  const Fd dir = opened(root / "skill");

  ASSERT_TRUE(remove_folder_contents(dir.get()));
  EXPECT_TRUE(fs::is_empty(root / "skill"));
  EXPECT_EQ(read_file(outside / "keep" / "file"), "kept");
}

TEST(Folder, CreateMakesANewFileWholeAndRefusesATakenName) {
  fakes::TempDir root{"nuvex-folder"};
  const Fd dir = opened(root.path());
  ASSERT_TRUE(create_file_at(dir.get(), "new.yaml", "whole", 0640));
  EXPECT_EQ(read_file(root / "new.yaml"), "whole");
  EXPECT_EQ(mode_of(root / "new.yaml"), 0640u);

  write_file(root / "target", "theirs");
  fs::create_symlink(root / "target", root / "link");
  fs::create_symlink(root / "nowhere", root / "dangling");
  for (const char* taken : {"new.yaml", "link", "dangling"}) {
    auto refused = create_file_at(dir.get(), taken, "mine");
    ASSERT_FALSE(refused) << taken;
    EXPECT_EQ(file_error_code(refused.error()), std::errc::file_exists) << taken;
  }
  EXPECT_EQ(read_file(root / "new.yaml"), "whole");
  EXPECT_EQ(read_file(root / "target"), "theirs");
  EXPECT_FALSE(fs::exists(root / "nowhere"));
  EXPECT_EQ(list_dir(root.path()), (std::vector<std::string>{"dangling", "link", "new.yaml", "target"}));
}

TEST(Folder, ExchangeSwapsTwoEntriesOrLeavesBoth) {
  fakes::TempDir root{"nuvex-folder"};
  write_file(root / "installed" / "v", "old");
  write_file(root / "stage" / "new" / "v", "new");
  const Fd dir = opened(root.path());
  ASSERT_TRUE(exchange_at(dir.get(), "stage/new", dir.get(), "installed"));
  EXPECT_EQ(read_file(root / "installed" / "v"), "new");
  EXPECT_EQ(read_file(root / "stage" / "new" / "v"), "old");
  auto missing = exchange_at(AT_FDCWD, (root / "absent").native(), AT_FDCWD, (root / "installed").native());
  ASSERT_FALSE(missing);
  EXPECT_EQ(file_error_code(missing.error()), std::errc::no_such_file_or_directory);
  EXPECT_EQ(read_file(root / "installed" / "v"), "new");
}

// What a killed writer left goes; what a live one holds (its lock), and
// names or kinds that are not the kit's, stay.
TEST(Folder, StaleSweepsTakeOnlyWhatNoLiveWriterHolds) {
  fakes::TempDir root{"nuvex-folder"};
  for (const char* name : {".tmp0a1b2c.tmp", ".tmp3d4e5f.tmp", ".tmpABCDEF.tmp", ".tmp0a1b2.tmp", "x.tmp0a1b2c.tmp"})
    write_file(root / name, "copy of a secret");
  fs::create_directories(root / ".tmp999999.tmp");
  const Fd live(::open((root / ".tmp3d4e5f.tmp").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(live.get(), LOCK_EX), 0);
  const Fd dir = opened(root.path());
  EXPECT_EQ(remove_stale_temporary_files(dir.get()).value(), 1u);
  EXPECT_EQ(list_dir(root.path()), (std::vector<std::string>{".tmp0a1b2.tmp", ".tmp3d4e5f.tmp", ".tmp999999.tmp",
                                                             ".tmpABCDEF.tmp", "x.tmp0a1b2c.tmp"}));

  fakes::TempDir plugins{"nuvex-staged"};
  write_file(plugins / ".tmpAb12Cd" / "plugin" / "SKILL.md", "old copy");
  write_file(plugins / ".tmpAb12C" / "f", "not staged");
  write_file(plugins / "demo" / "f", "installed");
  auto staged = StagedFolder::create(plugins / ".tmpXXXXXX");
  ASSERT_TRUE(staged) << staged.error().message();
  write_file(staged->path() / "demo" / "f", "being staged");
  const Fd plugins_dir = opened(plugins.path());
  EXPECT_EQ(remove_stale_staged_folders(plugins_dir.get(), ".tmp").value(), 1u);
  EXPECT_FALSE(fs::exists(plugins / ".tmpAb12Cd"));
  EXPECT_EQ(read_file(staged->path() / "demo" / "f"), "being staged");
  EXPECT_EQ(read_file(plugins / ".tmpAb12C" / "f"), "not staged");
  EXPECT_EQ(read_file(plugins / "demo" / "f"), "installed");
}

}  // namespace
}  // namespace nuvex::base
