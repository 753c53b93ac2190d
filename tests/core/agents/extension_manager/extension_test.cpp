#include "core/agents/extension_manager/lease.hpp"

#include <gtest/gtest.h>

namespace nuvex::agents::extension_manager {
namespace {

using config::ExtensionConfig;

std::shared_ptr<Extension> extension(ExtensionConfig config, std::optional<std::filesystem::path> dir = {}) {
  return std::make_shared<Extension>(config, config, std::move(dir), nullptr);
}

TEST(ExtensionServes, SamePathsComponentByComponent) {
  struct Case {
    std::optional<std::filesystem::path> own;
    std::optional<std::filesystem::path> asked;
    bool serves;
  };
  const Case cases[] = {
      {"/a/b", "/a//b/", true},   {"/a/b", "/a/./b", true},     {"/a/b", "/a/b/c", false}, {"/a/b", "a/b", false},
      {std::nullopt, "/x", true}, {"/a/b", std::nullopt, true}, {"./rel", "./rel/", true}, {"/a/../b", "/b", false},
  };
  for (const auto& c : cases) {
    auto e = extension(ExtensionConfig::Stdio{.name = "s"}, c.own);
    EXPECT_EQ(e->serves(c.asked), c.serves)
        << (c.own ? c.own->string() : "-") << " / " << (c.asked ? c.asked->string() : "-");
  }
}

TEST(ExtensionIsPlatform, PlatformTypeOrBuiltinUnderAPlatformKey) {
  EXPECT_TRUE(extension(ExtensionConfig::Platform{.name = "todo"})->is_platform());
  EXPECT_TRUE(extension(ExtensionConfig::Builtin{.name = "Developer"})->is_platform());
  EXPECT_FALSE(extension(ExtensionConfig::Builtin{.name = "memory"})->is_platform());
  EXPECT_FALSE(extension(ExtensionConfig::Stdio{.name = "developer"})->is_platform());
}

TEST(ExtensionLeaseRecord, ConsecutiveIdsKeyOrderAndSharedCatalogInCopies) {
  auto manager = std::make_shared<action_required::ActionRequiredManager>();
  std::vector<std::shared_ptr<Extension>> list = {extension(ExtensionConfig::Stdio{.name = "zeta"}),
                                                  extension(ExtensionConfig::Stdio{.name = "Alpha"})};
  ExtensionLease first("s", std::nullopt, list, manager, false);
  ExtensionLease second("s", std::nullopt, list, manager, false);
  EXPECT_EQ(second.id.value, first.id.value + 1);
  EXPECT_EQ(first.extensions.front()->key, "alpha");
  ExtensionLease clone = first;
  EXPECT_EQ(clone.id, first.id);
  EXPECT_EQ(clone.catalog, first.catalog);
}

}  // namespace
}  // namespace nuvex::agents::extension_manager
