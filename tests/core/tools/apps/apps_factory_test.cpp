#include <gtest/gtest.h>

#include "core/tools/apps/apps_manager_client.hpp"
#include "core/tools/pext_fixture.hpp"
#include "core/tools/register.hpp"
#include "store/config/paths.hpp"

namespace nuvex::tools::apps {
namespace {

namespace fs = std::filesystem;

using AppsFactoryTest = testing_support::PlatformExtensionTest;

TEST_F(AppsFactoryTest, TableRowBuildsTheClientInTheDataDirectory) {
  auto factory = agents::extension_manager::platform_extension_factory("apps");
  ASSERT_TRUE(factory);
  auto client = (*factory)(context);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(fs::is_regular_file(config::Paths::data_dir() / "apps" / "clock.html"));
  EXPECT_NE(std::dynamic_pointer_cast<AppsManagerClient>(client), nullptr);
}

TEST_F(AppsFactoryTest, NoClientWhenTheStoreCannotBePrepared) {
  fs::create_directories(config::Paths::data_dir());
  fakes::write_file(config::Paths::data_dir() / "apps", "a file where the folder belongs");
  auto factory = agents::extension_manager::platform_extension_factory("apps");
  ASSERT_TRUE(factory);
  EXPECT_EQ((*factory)(context), nullptr);
}

}  // namespace
}  // namespace nuvex::tools::apps
