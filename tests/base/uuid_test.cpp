#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace nuvex::base {
namespace {

TEST(Uuid, LayoutVersionAndVariant) {
  for (int i = 0; i < 200; ++i) {
    const std::string id = uuid_v4();
    ASSERT_EQ(id.size(), 36u) << id;
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23)
        EXPECT_EQ(id[k], '-') << id;
      else
        EXPECT_NE(std::string_view("0123456789abcdef").find(id[k]), std::string_view::npos) << id;
    }
    EXPECT_EQ(id[14], '4') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
  }
}

TEST(Uuid, Unique) {
  std::set<std::string> seen;
  for (int i = 0; i < 10000; ++i) seen.insert(uuid_v4());
  EXPECT_EQ(seen.size(), 10000u);
}

}  // namespace
}  // namespace nuvex::base
