#include "base/staged_folders.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "fakes/temp_dir.hpp"

namespace nuvex::base {
namespace {

namespace fs = std::filesystem;

TEST(StagedFolders, AFolderGoesWithItsOwner) {
  fakes::TempDir dir;
  fs::path made;
  {
    auto folder = StagedFolder::create(dir / ".tmpXXXXXX");
    ASSERT_TRUE(folder) << folder.error().message();
    made = folder->path();
    EXPECT_EQ(made.parent_path(), dir.path());
    EXPECT_NE(made.filename(), ".tmpXXXXXX");
    fakes::write_file(made / "checkout" / "file", "staged");
    fs::create_directory_symlink(dir.path(), made / "link");
  }
  EXPECT_FALSE(fs::exists(fs::symlink_status(made)));
  EXPECT_TRUE(fs::exists(dir.path())) << "a link inside is removed, not followed";

  auto refused = StagedFolder::create(dir / "missing" / ".tmpXXXXXX");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("Failed to create temporary folder in "))
      << refused.error().message();
}

// What the end of the program on a signal does: every live folder goes,
// and nothing new is staged after.
TEST(StagedFolders, TheRemovalTakesEveryLiveFolderAndClosesTheRegistry) {
  fakes::TempDir dir;
  std::vector<StagedFolder> live;
  for (int i = 0; i < 3; ++i) {
    auto folder = StagedFolder::create(dir / ".tmpXXXXXX");
    ASSERT_TRUE(folder);
    fakes::write_file(folder->path() / "checkout" / "file", "staged");
    live.push_back(std::move(*folder));
  }
  {
    auto gone = StagedFolder::create(dir / ".tmpXXXXXX");
    ASSERT_TRUE(gone);
  }
  {
    auto step = StagedStep::begin();
    ASSERT_TRUE(step);
  }
  remove_staged_folders();
  EXPECT_EQ(fakes::list_dir(dir.path()), std::vector<std::string>{});
  auto late = StagedFolder::create(dir / ".tmpXXXXXX");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "the program is ending");
  EXPECT_FALSE(StagedStep::begin());
  EXPECT_EQ(fakes::list_dir(dir.path()), std::vector<std::string>{});
}

// A signal that ends the program while an owner removes its folder: the
// removal at the end waits for the owner's, so the program never ends with
// the folder half gone.
TEST(StagedFolders, TheRemovalWaitsForAnOwnersRemovalInProgress) {
  fakes::TempDir dir;
  auto folder = StagedFolder::create(dir / ".tmpXXXXXX");
  ASSERT_TRUE(folder);
  const fs::path made = folder->path();
  constexpr int kFiles = 10000;  // enough that removing them takes a while
  for (int i = 0; i < kFiles; ++i) std::ofstream(made / std::to_string(i)).put('x');
  std::optional<StagedFolder> owned(std::move(*folder));
  std::thread owner([&] { owned.reset(); });
  // Once the owner has begun to remove files.
  const auto begun = [&] {
    std::error_code ec;
    int left = 0;
    for (fs::directory_iterator it(made, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++left;
    return ec || left < kFiles;
  };
  while (!begun()) std::this_thread::yield();
  remove_staged_folders();
  const bool gone = !fs::exists(fs::symlink_status(made));
  owner.join();
  EXPECT_TRUE(gone) << "the removal returned while the owner's was still under way";
}

}  // namespace
}  // namespace nuvex::base
