#include "media_tool/confine.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "fakes/temp_dir.hpp"

namespace vestrel {
namespace {

namespace fs = std::filesystem;
namespace fakes = nuvex::fakes;
using fakes::TempDir;

class Confine : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir / "root" / "sub");
    fs::create_directories(dir / "rootx");
    fs::create_directories(dir / "outside");
    fakes::write_file(dir / "root" / "sub" / "a.wav", "x");
    fakes::write_file(dir / "outside" / "a.wav", "x");
    fs::create_directory_symlink(dir / "outside", dir / "root" / "away");
    fs::create_directory_symlink(dir / "root" / "sub", dir / "root" / "near");
    root = (dir / "root").string();
  }
  TempDir dir{"vestrel-confine"};
  std::string root;
};

TEST_F(Confine, InsideMeansStrictlyBelowTheRootOnceLinksAreResolved) {
  struct Case {
    std::string candidate;
    bool inside;
  };
  const std::string d = dir.path().string();
  for (const Case& c : {Case{root + "/sub/a.wav", true},
                        {root + "/sub/../sub/./a.wav", true},
                        {root + "/near/a.wav", true},
                        {root + "/not-yet/made", true},
                        {root, false},
                        {root + "/", false},
                        {root + "/sub/../..", false},
                        {root + "/../outside/a.wav", false},
                        {d + "/rootx/a.wav", false},
                        {root + "/away/a.wav", false},
                        {root + "/away/not-yet", false}}) {
    EXPECT_EQ(inside(root, c.candidate), c.inside) << c.candidate;
  }
  EXPECT_FALSE(inside("/", root + "/sub"));
}

TEST_F(Confine, RelativePathsStartFromTheCurrentFolder) {
  const fs::path was = fs::current_path();
  fs::current_path(dir.path());
  EXPECT_TRUE(inside("root", "root/sub/a.wav"));
  EXPECT_EQ(resolve("root/near/a.wav"), root + "/sub/a.wav");
  EXPECT_EQ(standardize("root/near/../x"), root + "/x");
  fs::current_path(was);
}

TEST_F(Confine, OpensAResolvedPathComponentByComponent) {
  const Root r = Root::open(root + "/");
  EXPECT_EQ(r.path(), root);
  auto fd = r.open_below(resolve(root + "/near/a.wav"), O_RDONLY);
  ASSERT_TRUE(fd);
  char c = 0;
  EXPECT_EQ(::read(fd->get(), &c, 1), 1);
  EXPECT_EQ(c, 'x');
  EXPECT_EQ(r.open_below(root, O_RDONLY).error().kind, WalkError::NotBelow);
  EXPECT_EQ(r.open_below(root + "/sub/missing", O_RDONLY).error().kind, WalkError::System);
}

TEST_F(Confine, ALinkSwappedInAfterTheCheckIsRefused) {
  const Root r = Root::open(root);
  const std::string checked = resolve(root + "/sub/a.wav");
  ASSERT_TRUE(inside(root, checked));
  // The folder the check saw is replaced by a link out of the root, and the
  // file itself by a link to a file outside.
  fs::rename(dir / "root" / "sub", dir / "root" / "old");
  fs::create_directory_symlink(dir / "outside", dir / "root" / "sub");
  EXPECT_EQ(r.open_below(checked, O_RDONLY).error().kind, WalkError::Link);
  fs::remove(dir / "root" / "sub");
  fs::rename(dir / "root" / "old", dir / "root" / "sub");
  fs::remove(dir / "root" / "sub" / "a.wav");
  fs::create_symlink(dir / "outside" / "a.wav", dir / "root" / "sub" / "a.wav");
  EXPECT_EQ(r.open_below(checked, O_RDONLY).error().kind, WalkError::Link);
}

TEST_F(Confine, MakesFoldersOwnerOnlyAndNeverThroughALink) {
  const Root r = Root::open(root);
  const ::mode_t was = ::umask(0);
  auto made = r.make_folder(root + "/out/a/b");
  ::umask(was);
  ASSERT_TRUE(made);
  EXPECT_EQ(fakes::mode_of(dir / "root" / "out"), 0700u);
  EXPECT_EQ(fakes::mode_of(dir / "root" / "out" / "a" / "b"), 0700u);
  fs::permissions(dir / "root" / "sub", fs::perms(0750));
  ASSERT_TRUE(r.make_folder(root + "/sub"));
  EXPECT_EQ(fakes::mode_of(dir / "root" / "sub"), 0750u);

  // A path that was checked before the link was there.
  EXPECT_EQ(r.make_folder(root + "/away/new").error().kind, WalkError::Link);
  EXPECT_FALSE(fs::exists(dir / "outside" / "new"));
  EXPECT_EQ(r.make_folder(root + "/sub/a.wav/x").error().kind, WalkError::System);
}

TEST_F(Confine, OutputsAreNewOwnerOnlyFilesAndNeverFollowALink) {
  const Root r = Root::open(root);
  Fd folder = std::move(r.make_folder(root + "/out")).value();
  const ::mode_t was = ::umask(0);
  auto file = create_output(folder, "frame-000.jpg");
  ::umask(was);
  ASSERT_TRUE(file);
  EXPECT_EQ(fakes::mode_of(dir / "root" / "out" / "frame-000.jpg"), 0600u);
  EXPECT_EQ(create_output(folder, "frame-000.jpg").error().description, "Output exists");
  fs::create_symlink(dir / "outside" / "planted", dir / "root" / "out" / "planted");
  EXPECT_EQ(create_output(folder, "planted").error().description, "Output exists");
  EXPECT_FALSE(fs::exists(dir / "outside" / "planted"));
}

TEST_F(Confine, ARootThatIsNoFolderHasNothingBelowIt) {
  const Root r = Root::open(root + "/sub/a.wav");
  EXPECT_EQ(r.open_below(root + "/sub/a.wav/x", O_RDONLY).error().kind, WalkError::NotBelow);
  const Root missing = Root::open(root + "/missing");
  EXPECT_FALSE(missing.make_folder(root + "/missing/x"));
}

}  // namespace
}  // namespace vestrel
