#include "core/agents/extension/extension_info.hpp"

#include <gtest/gtest.h>

namespace nuvex::agents::extension {
namespace {

TEST(ExtensionInfo, TemplateSeesExactlyThreeKeysInOrder) {
  const ExtensionInfo info{"developer", "Work in /home/u/project.", true};
  EXPECT_EQ(base::to_compact(to_json(info)),
            R"({"name":"developer","instructions":"Work in /home/u/project.","has_resources":true})");
  EXPECT_EQ(base::to_compact(to_json(ExtensionInfo{"m", "", false})),
            R"({"name":"m","instructions":"","has_resources":false})");
}

}  // namespace
}  // namespace nuvex::agents::extension
