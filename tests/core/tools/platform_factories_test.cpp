#include "core/tools/register.hpp"

#include <gtest/gtest.h>

namespace nuvex::agents::extension_manager {
namespace {

TEST(PlatformExtensionFactories, RegisteredByKeyAndReplacedWhenRegisteredAgain) {
  EXPECT_FALSE(platform_extension_factory("todo-test"));
  int built = 0;
  register_platform_extension_factory("todo-test", [&](const PlatformExtensionContext&) {
    built = 1;
    return std::shared_ptr<mcp_client::McpClientTrait>();
  });
  register_platform_extension_factory("todo-test", [&](const PlatformExtensionContext& c) {
    built = c.login_path_probe ? 3 : 2;
    return std::shared_ptr<mcp_client::McpClientTrait>();
  });
  auto factory = platform_extension_factory("todo-test");
  ASSERT_TRUE(factory);
  EXPECT_EQ((*factory)(PlatformExtensionContext{.login_path_probe = true}), nullptr);
  EXPECT_EQ(built, 3);
  EXPECT_FALSE(platform_extension_factory("Todo-Test"));
}

}  // namespace
}  // namespace nuvex::agents::extension_manager
