#include "core/session/insights.hpp"

#include <gtest/gtest.h>

#include <string>

#include "core/session/session_fixture.hpp"

namespace nuvex::session {
namespace {

class Insights : public testing::SessionFixture {};

TEST_F(Insights, CountTheUsersOwnSessionsAndTheirTokens) {
  auto none = get_insights(*manager().storage());
  ASSERT_TRUE(none) << none.error().full_message();
  EXPECT_EQ(none->total_sessions, 0);
  EXPECT_EQ(none->total_tokens, 0);

  const auto accumulated = create("a", SessionType::User);
  const auto plain = create("b", SessionType::Scheduled);
  const auto neither = create("c", SessionType::User);
  const auto hidden = create("h", SessionType::Hidden);
  const auto sub = create("s", SessionType::SubAgent);
  exec("UPDATE sessions SET accumulated_total_tokens = 100, total_tokens = 7 WHERE id = '" + accumulated.id + "'");
  exec("UPDATE sessions SET accumulated_total_tokens = NULL, total_tokens = 20 WHERE id = '" + plain.id + "'");
  exec("UPDATE sessions SET accumulated_total_tokens = NULL, total_tokens = NULL WHERE id = '" + neither.id + "'");
  exec("UPDATE sessions SET accumulated_total_tokens = 1000 WHERE id IN ('" + hidden.id + "', '" + sub.id + "')");

  auto insights = get_insights(*manager().storage());
  ASSERT_TRUE(insights) << insights.error().full_message();
  EXPECT_EQ(insights->total_sessions, 3);
  EXPECT_EQ(insights->total_tokens, 120);
}

}  // namespace
}  // namespace nuvex::session
