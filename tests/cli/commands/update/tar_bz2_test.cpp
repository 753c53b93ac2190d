#include <sys/stat.h>

#include <gtest/gtest.h>

#include "cli/commands/update/support.hpp"
#include "fakes/tar_bz2.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli::update {
namespace {

namespace fs = std::filesystem;
using fakes::tar_bz2;
using fakes::tar_file;
using fakes::tar_folder;
using fakes::tar_symlink;
using fakes::TarEntry;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

std::vector<std::string> tree(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(e.path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(UpdateTar, UnpacksFilesFoldersAndLinksWithPlainModes) {
  fakes::TempDir dir;
  const auto archive = tar_bz2({
      tar_folder("./"),
      tar_folder("nuvex-package/"),
      tar_file("./nuvex-package/nuvex", "program", 06755),
      tar_file("nuvex-package/README", "text", 01666),
      tar_symlink("nuvex-package/link", "nuvex"),
      tar_file("deep/er/file", "x", 0600),
  });
  auto r = extract_tar_bz2(archive, dir.path());
  ASSERT_TRUE(r) << r.error().full_message();
  EXPECT_EQ(tree(dir.path()),
            (std::vector<std::string>{"deep", "deep/er", "deep/er/file", "nuvex-package", "nuvex-package/README",
                                      "nuvex-package/link", "nuvex-package/nuvex"}));
  EXPECT_EQ(fakes::read_file(dir / "nuvex-package/nuvex"), "program");
  // No setuid, setgid or sticky bit survives; the execute bit decides.
  EXPECT_EQ(mode_of(dir / "nuvex-package/nuvex"), 0755u);
  EXPECT_EQ(mode_of(dir / "nuvex-package/README"), 0644u);
  EXPECT_EQ(mode_of(dir / "deep/er/file"), 0644u);
  EXPECT_EQ(mode_of(dir / "nuvex-package"), 0755u);
  EXPECT_EQ(fs::read_symlink(dir / "nuvex-package/link"), "nuvex");
}

TEST(UpdateTar, RefusesEachBadEntryBeforeAnythingOfItIsWritten) {
  struct Case {
    TarEntry entry;
    std::string error;
  };
  const TarEntry hardlink{"inside", TarEntry::Type::hardlink, 0644, {}, "../x"};
  const TarEntry plain_hardlink{"inside", TarEntry::Type::hardlink, 0644, {}, "first"};
  const TarEntry device{"dev/null", TarEntry::Type::chardev, 0666};
  const TarEntry fifo{"pipe", TarEntry::Type::fifo, 0644};
  const std::vector<Case> cases = {
      {tar_file("../x", "escaped"), "Tar entry contains path traversal: ../x"},
      {tar_file("a/../../x", "escaped"), "Tar entry contains path traversal: a/../../x"},
      {tar_file("/abs", "escaped"), "Tar entry has absolute path: /abs"},
      {tar_symlink("up", "../x"), "Tar entry contains path traversal: ../x"},
      {tar_symlink("etc", "/etc"), "Tar entry has absolute path: /etc"},
      {hardlink, "Tar entry contains path traversal: ../x"},
      {plain_hardlink, "Tar entry is not a regular file, folder or symbolic link: inside"},
      {device, "Tar entry is not a regular file, folder or symbolic link: dev/null"},
      {fifo, "Tar entry is not a regular file, folder or symbolic link: pipe"},
  };
  for (const auto& c : cases) {
    fakes::TempDir dir;
    fs::create_directories(dir / "dest");
    const auto archive = tar_bz2({tar_file("first", "ok"), c.entry, tar_file("after", "never")});
    auto r = extract_tar_bz2(archive, dir / "dest");
    ASSERT_FALSE(r) << c.entry.path;
    EXPECT_EQ(r.error().message(), c.error);
    // What came before stays; nothing of the bad entry or after it exists.
    EXPECT_EQ(tree(dir.path()), (std::vector<std::string>{"dest", "dest/first"})) << c.entry.path;
  }
}

TEST(UpdateTar, UnreadableArchivesAndTheUnpackedCapFailClearly) {
  fakes::TempDir dir;
  auto garbage = extract_tar_bz2("this is not an archive at all", dir.path());
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().message() == "Failed to read tar entries" ||
              garbage.error().message() == "Failed to read tar entry")
      << garbage.error().full_message();

  auto capped = extract_tar_bz2(tar_bz2({tar_file("a", std::string(600, 'a')), tar_file("b", std::string(600, 'b'))}),
                                dir / "", 1000);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error().message(), "Archive unpacks to more than 1000 bytes; refusing to install it");
  EXPECT_FALSE(fs::exists(dir / "b"));
}

}  // namespace
}  // namespace nuvex::cli::update
