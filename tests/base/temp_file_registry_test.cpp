#include "base/temp_file_registry.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using fakes::read_file;

const TempFileKind kKind{"nuvex_test_", "test file", "test file registry"};

void age_file(const fs::path& p, std::chrono::seconds age) {
  const auto when = std::chrono::system_clock::now() - age;
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
  const timespec times[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(TempFileRegistry, RemovesItsFilesOnceExpiredAndWhenItGoes) {
  fakes::TempDir dir{"nuvex-registry"};
  auto registry = std::make_unique<TempFileRegistry>(dir.path(), kKind);
  const auto first = registry->save("one", "bin");
  ASSERT_TRUE(first) << first.error().full_message();
  EXPECT_EQ(first->parent_path(), dir.path());
  EXPECT_TRUE(is_temp_file_name("nuvex_test_", first->filename().native())) << *first;
  EXPECT_EQ(fakes::mode_of(*first), 0600u);
  EXPECT_EQ(read_file(*first), "one");

  // Nothing is old enough yet; everything is with a maximum age of zero.
  EXPECT_EQ(*registry->remove_expired(1h), 0u);
  EXPECT_EQ(*registry->remove_expired(0s), 1u);
  EXPECT_FALSE(fs::exists(*first));
  EXPECT_TRUE(registry->registered().empty());

  const auto second = *registry->save("two", "bin");
  EXPECT_EQ(registry->registered(), std::vector<fs::path>{second});
  registry.reset();
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(TempFileRegistry, LeavesAloneWhatIsNoLongerTheFileItWrote) {
  fakes::TempDir dir{"nuvex-registry"};
  fakes::TempDir outside{"nuvex-outside"};
  fakes::write_file(outside / "target", "theirs");
  auto registry = std::make_unique<TempFileRegistry>(dir.path(), kKind);
  const auto swapped = *registry->save("a", "bin");
  const auto relinked = *registry->save("b", "bin");
  fs::remove(swapped);
  fs::create_symlink(outside / "target", swapped);
  fs::create_hard_link(relinked, dir / "second-name");

  EXPECT_EQ(*registry->remove_expired(0s), 0u);
  registry.reset();
  EXPECT_TRUE(fs::is_symlink(swapped));
  EXPECT_EQ(read_file(outside / "target"), "theirs");
  EXPECT_EQ(read_file(relinked), "b");
}

TEST(TempFileRegistry, RemovesLeftoversOfItsOwnNamesByAge) {
  fakes::TempDir dir{"nuvex-registry"};
  const fs::path old = dir / "nuvex_test_old000.bin";
  const fs::path young = dir / "nuvex_test_young0.bin";
  const fs::path other = dir / "other_old000.bin";
  for (const auto& p : {old, young, other}) ASSERT_TRUE(write_file_atomically(p, "x", FileMode::OwnerOnly));
  age_file(old, 2h);
  age_file(young, 30min);
  age_file(other, 2h);

  TempFileRegistry registry(dir.path(), kKind);
  EXPECT_EQ(*registry.remove_expired(1h), 1u);
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(other));
  EXPECT_EQ(*TempFileRegistry(dir / "missing", kKind).remove_expired(1h), 0u);
}

}  // namespace
}  // namespace nuvex::base
