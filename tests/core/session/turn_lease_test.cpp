#include "core/session/turn_lease.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/child.hpp"
#include "core/session/session_fixture.hpp"

namespace nuvex::session {
namespace {

using conversation::Message;
using conversation::Role;
using testing::SessionFixture;

class TurnLeaseTest : public SessionFixture {
 protected:
  void SetUp() override {
    SessionFixture::SetUp();
    id_ = create("leased").id;
  }

  base::Result<std::shared_ptr<TurnLease>> check() { return TurnLease::check(manager(), id_, token_); }

  // A lease row as another holder leaves it.
  void hold_as(std::int64_t pid, std::string_view process, std::string_view turn_id = "their-turn") {
    exec(
        fmt::format("INSERT OR REPLACE INTO session_turn_leases (session_id, holder_pid, holder_process, turn_id) "
                    "VALUES ('{}', {}, '{}', '{}')",
                    id_, pid, process, turn_id));
  }
  // The user message of a turn, stored taking `lease` with it.
  base::Result<void> store_taking(TurnLease& lease, std::string_view text) {
    const auto* take = lease.take_change();
    const Message message = text_message(Role::User, text, 10);
    NUVEX_TRY(manager().add_message(id_, message, token_, CommitWait::disk, take));
    lease.committed(take);
    return {};
  }
  std::string leases() { return scalar("SELECT COUNT(*) FROM session_turn_leases"); }

  std::string id_;
};

TEST_F(TurnLeaseTest, ATurnOfAnotherProcessHoldsTheSessionForAsLongAsThatProcessRuns) {
  auto child = base::Child::spawn({.program = "sleep", .args = {"60"}});
  ASSERT_TRUE(child) << child.error().full_message();
  const std::string identity = detail::process_identity(std::to_string(child->pid()));
  ASSERT_FALSE(identity.empty());
  const std::string boot = identity.substr(0, identity.find('/'));

  struct Case {
    std::string name;
    std::string process;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"the running process", identity, true},
      {"its pid given to a later process", boot + "/1", false},
      {"a process of an earlier boot", "00000000-0000-0000-0000-000000000000" + identity.substr(boot.size()), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hold_as(child->pid(), c.process);
    auto lease = check();
    EXPECT_EQ(!lease, c.refused);
    if (!lease) {
      EXPECT_TRUE(is_active_turn_error(lease.error())) << lease.error().full_message();
    }
  }

  hold_as(child->pid(), identity);
  ASSERT_TRUE(child->terminate_group());
  auto after = check();
  ASSERT_TRUE(after) << "a holder that has ended holds nothing";
  ASSERT_TRUE(store_taking(**after, "mine now"));
  EXPECT_EQ(scalar("SELECT holder_pid || ' ' || (holder_process != '') FROM session_turn_leases"),
            fmt::format("{} 1", ::getpid()));
}

// Two turns of one session in one process: both may pass the check, but the
// write that takes the lease second is refused and stores nothing; once the
// first gives it back, the session is free again.
TEST_F(TurnLeaseTest, OfTwoTurnsThatPassedTheCheckOnlyTheFirstToWriteRuns) {
  auto first = check();
  auto second = check();
  ASSERT_TRUE(first && second);
  ASSERT_TRUE(store_taking(**first, "first"));
  EXPECT_TRUE((*first)->held());

  auto refused = store_taking(**second, "second");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), kActiveTurnError);
  EXPECT_FALSE((*second)->held());
  EXPECT_EQ(scalar(fmt::format("SELECT group_concat(json_extract(content_json, '$[0].text')) FROM messages "
                               "WHERE session_id = '{}'",
                               id_)),
            "first");
  EXPECT_FALSE(check()) << "a third turn is refused at its check";

  (*first)->release();
  EXPECT_FALSE((*first)->held());
  EXPECT_EQ(leases(), "0");
  EXPECT_TRUE((*second)->take());
  EXPECT_TRUE((*second)->held());
  // The lease goes with the turn.
  second->reset();
  EXPECT_EQ(leases(), "0");
}

// A lease this process left behind, whose release did not get through,
// does not keep this process's later turns off the session.
TEST_F(TurnLeaseTest, ALeaseOfThisProcessWhoseTurnIsOverIsFree) {
  hold_as(::getpid(), detail::process_identity("self"), "an-ended-turn");
  auto lease = check();
  ASSERT_TRUE(lease);
  ASSERT_TRUE((*lease)->take());
  EXPECT_EQ(leases(), "1");
  EXPECT_FALSE(check());
}

TEST_F(TurnLeaseTest, DeletingTheSessionDropsItsLease) {
  auto lease = check();
  ASSERT_TRUE(lease && (*lease)->take());
  ASSERT_TRUE(manager().delete_session(id_, token_));
  EXPECT_EQ(leases(), "0");
  // Nothing is left to give back, and giving back fails nothing.
  (*lease)->release();
}

}  // namespace
}  // namespace nuvex::session
