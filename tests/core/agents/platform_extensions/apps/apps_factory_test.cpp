#include <gtest/gtest.h>

#include "core/agents/platform_extensions/apps/apps_manager_client.hpp"
#include "core/agents/platform_extensions/core/pext_fixture.hpp"
#include "core/agents/platform_extensions/factories.hpp"
#include "store/config/paths.hpp"

namespace nuvex::agents::platform_extensions::apps {
namespace {

namespace fs = std::filesystem;

using AppsFactoryTest = testing_support::PlatformExtensionTest;

TEST_F(AppsFactoryTest, TableRowBuildsTheClientInTheDataDirectory) {
  auto factory = platform_extension_factory("apps");
  ASSERT_TRUE(factory);
  auto client = (*factory)(context);
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(fs::is_regular_file(config::Paths::data_dir() / "apps" / "clock.html"));
  EXPECT_NE(std::dynamic_pointer_cast<AppsManagerClient>(client), nullptr);
}

TEST_F(AppsFactoryTest, NoClientWhenTheStoreCannotBePrepared) {
  fs::create_directories(config::Paths::data_dir());
  fakes::write_file(config::Paths::data_dir() / "apps", "a file where the folder belongs");
  auto factory = platform_extension_factory("apps");
  ASSERT_TRUE(factory);
  EXPECT_EQ((*factory)(context), nullptr);
}

}  // namespace
}  // namespace nuvex::agents::platform_extensions::apps
