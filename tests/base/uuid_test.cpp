#include "base/uuid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/time.hpp"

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

TEST(Uuid, V7CarriesTheMillisecondAndKeepsCreationOrder) {
  const std::int64_t before = unix_now_millis();
  std::vector<std::string> ids;
  for (int i = 0; i < 20000; ++i) ids.push_back(uuid_v7());
  const std::int64_t after = unix_now_millis();
  for (const auto& id : ids) {
    ASSERT_EQ(id.size(), 36u) << id;
    EXPECT_EQ(id[14], '7') << id;
    EXPECT_NE(std::string_view("89ab").find(id[19]), std::string_view::npos) << id;
  }
  // Far more ids than milliseconds: many share one, and still sort as made.
  EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size());
  const std::string first = ids.front().substr(0, 8) + ids.front().substr(9, 4);
  const auto millis = static_cast<std::int64_t>(std::stoull(first, nullptr, 16));
  EXPECT_GE(millis, before);
  EXPECT_LE(millis, after);
}

}  // namespace
}  // namespace nuvex::base
