// The installation's id in state/instance_id: read when the file holds one,
// made and written when it is missing or blank.

#include <gtest/gtest.h>

#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "store/config/instance_id.hpp"
#include "store/config/paths.hpp"

namespace nuvex::config::instance_id {
namespace {

TEST(InstanceId, ReadsTheStoredIdAndReplacesABlankOrMissingFile) {
  fakes::SettingsRoot root;
  const auto file = Paths::in_state_dir("instance_id");

  // Missing: a new UUID, written without a line end.
  const std::string made = load_or_create();
  EXPECT_EQ(made.size(), 36u);
  EXPECT_EQ(made[14], '4');
  EXPECT_EQ(fakes::read_file(file), made);
  EXPECT_EQ(load_or_create(), made);

  fakes::write_file(file, "2b5e6a1c-0000-4000-8000-000000000001\n");
  EXPECT_EQ(load_or_create(), "2b5e6a1c-0000-4000-8000-000000000001");

  fakes::write_file(file, "  \n\t");
  const std::string fresh = load_or_create();
  EXPECT_EQ(fresh.size(), 36u);
  EXPECT_EQ(fakes::read_file(file), fresh);

  // Once per process.
  EXPECT_EQ(&instance_id(), &instance_id());
  EXPECT_EQ(instance_id(), fresh);
}

}  // namespace
}  // namespace nuvex::config::instance_id
