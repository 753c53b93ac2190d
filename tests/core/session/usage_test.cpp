#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "session_fixture.hpp"
#include "store/sqlite/sqlite.hpp"

namespace nuvex::session {
namespace {

using conversation::CostSource;
using conversation::MessageUsage;
using conversation::Usage;

MessageUsage call_usage(std::optional<std::int32_t> input, std::optional<std::int32_t> output,
                        std::optional<std::int32_t> total, std::optional<double> cost = std::nullopt,
                        std::optional<CostSource> source = std::nullopt) {
  MessageUsage u;
  u.input_tokens = input;
  u.output_tokens = output;
  u.total_tokens = total;
  u.cost = cost;
  u.cost_source = source;
  return u;
}

Usage current_usage(std::optional<std::int32_t> input, std::optional<std::int32_t> output,
                    std::optional<std::int32_t> total) {
  return Usage{.input_tokens = input, .output_tokens = output, .total_tokens = total,
               .cache_read_input_tokens = {}, .cache_write_input_tokens = {}};
}

class UsageTest : public testing::SessionFixture {
 protected:
  void book(const std::string& id, const MessageUsage& call, std::optional<std::string> schedule = std::nullopt,
            Usage current = {}, std::optional<std::string> model = "model-a") {
    auto done = manager().record_usage_metrics(id, schedule, current, model, call, token_);
    ASSERT_TRUE(done) << done.error().full_message();
  }

  std::vector<std::string> lines(std::string_view sql, const std::string& id) {
    auto conn = connection();
    auto st = conn->prepare(sql);
    EXPECT_TRUE(st) << st.error().full_message();
    std::vector<std::string> out;
    if (!st) return out;
    EXPECT_TRUE(st->bind_text(1, id));
    while (true) {
      auto row = st->step();
      EXPECT_TRUE(row) << row.error().full_message();
      if (!row || !*row) break;
      out.push_back(st->column_text(0));
    }
    return out;
  }

  // One line per ledger row: "in/out/total/cache_read/cache_write cost source model compaction".
  std::vector<std::string> ledger(const std::string& id) {
    return lines(
        "SELECT printf('%s/%s/%s/%s/%s %s %s %s %s', IFNULL(input_tokens, '-'), IFNULL(output_tokens, '-'), "
        "IFNULL(total_tokens, '-'), IFNULL(cache_read_tokens, '-'), IFNULL(cache_write_tokens, '-'), "
        "IFNULL(cost, '-'), IFNULL(cost_source, '-'), IFNULL(model, '-'), is_compaction) "
        "FROM usage_ledger WHERE session_id = ? ORDER BY id",
        id);
  }

  // "current <in/out/total/cr/cw> accumulated <in/out/total/cr/cw> <cost> <schedule>".
  std::string counters(const std::string& id) {
    auto out = lines(
        "SELECT printf('current %s/%s/%s/%s/%s accumulated %s/%s/%s/%s/%s %s %s', "
        "IFNULL(input_tokens, '-'), IFNULL(output_tokens, '-'), IFNULL(total_tokens, '-'), "
        "IFNULL(cache_read_tokens, '-'), IFNULL(cache_write_tokens, '-'), "
        "IFNULL(accumulated_input_tokens, '-'), IFNULL(accumulated_output_tokens, '-'), "
        "IFNULL(accumulated_total_tokens, '-'), IFNULL(accumulated_cache_read_tokens, '-'), "
        "IFNULL(accumulated_cache_write_tokens, '-'), IFNULL(accumulated_cost, '-'), IFNULL(schedule_id, '-')) "
        "FROM sessions WHERE id = ?",
        id);
    return out.empty() ? "<no session>" : out[0];
  }

  SessionUsageTotals totals(const std::string& id) {
    auto t = manager().get_session_usage_totals(id, token_);
    EXPECT_TRUE(t) << t.error().full_message();
    return t ? *t : SessionUsageTotals{};
  }
};

TEST_F(UsageTest, CarriesOlderAccumulatedCountersForwardOnce) {
  auto s = create();
  exec(fmt::format("UPDATE sessions SET accumulated_input_tokens = 1000, accumulated_output_tokens = 200, "
                   "accumulated_total_tokens = 1200 WHERE id = '{}'", s.id));

  book(s.id, call_usage(10, 5, 15));
  EXPECT_EQ(ledger(s.id), (std::vector<std::string>{"1000/200/1200/0/0 - carried_forward - 0",
                                                    "10/5/15/-/- - - model-a 0"}));
  EXPECT_EQ(counters(s.id), "current -/-/-/-/- accumulated 1010/205/1215/0/0 - -");

  book(s.id, call_usage(1, 1, 2));
  EXPECT_EQ(ledger(s.id).size(), 3u);
  EXPECT_EQ(counters(s.id), "current -/-/-/-/- accumulated 1011/206/1217/0/0 - -");
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM usage_ledger WHERE session_id = '{}' "
                               "AND created_timestamp BETWEEN unixepoch() - 60 AND unixepoch() + 60", s.id)),
            "3");
}

TEST_F(UsageTest, CatchUpRowOnlyWhenTokensOrCostRunAhead) {
  struct Case {
    std::string name;
    std::string accumulated;  // SET clause for the session
    std::string ledger;       // values of one earlier ledger row: input, output, total, cache_read, cost
    std::optional<std::string> catch_up;
  };
  const std::vector<Case> cases = {
      {"equal sums", "accumulated_input_tokens = 100, accumulated_output_tokens = 50, accumulated_total_tokens = 150, "
                     "accumulated_cost = 0.5",
       "100, 50, 150, 0, 0.5", std::nullopt},
      {"cost ahead by less than 1e-9", "accumulated_input_tokens = 100, accumulated_cost = 0.5000000005",
       "100, 0, 0, 0, 0.5", std::nullopt},
      {"only cache reads ahead", "accumulated_input_tokens = 100, accumulated_cache_read_tokens = 900",
       "100, 0, 0, 0, NULL", std::nullopt},
      {"cost ahead", "accumulated_input_tokens = 100, accumulated_cost = 0.75", "100, 0, 0, 0, 0.5",
       "0/0/0/0/0 0.25 carried_forward - 0"},
      // Once a row is due, it carries every positive difference, cache included.
      {"input ahead", "accumulated_input_tokens = 130, accumulated_cache_read_tokens = 7, accumulated_cost = 0.25",
       "100, 0, 0, 0, 0.5", "30/0/0/7/0 - carried_forward - 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = create(c.name);
    exec(fmt::format("UPDATE sessions SET {} WHERE id = '{}'", c.accumulated, s.id));
    exec(fmt::format("INSERT INTO usage_ledger (session_id, created_timestamp, input_tokens, output_tokens, "
                     "total_tokens, cache_read_tokens, cost) VALUES ('{}', 1, {})", s.id, c.ledger));
    book(s.id, call_usage(1, 1, 2));
    auto rows = ledger(s.id);
    ASSERT_EQ(rows.size(), c.catch_up ? 3u : 2u);
    if (c.catch_up) {
      EXPECT_EQ(rows[1], *c.catch_up);
    }
    EXPECT_EQ(rows.back(), "1/1/2/-/- - - model-a 0");
  }
}

TEST_F(UsageTest, CostIsAddedOnlyWhenTheCallHasOne) {
  auto s = create();
  book(s.id, call_usage(1, 1, 2));
  EXPECT_EQ(scalar(fmt::format("SELECT accumulated_cost FROM sessions WHERE id = '{}'", s.id)), "<null>");

  book(s.id, call_usage(1, 1, 2, 0.25, CostSource::ProviderReported));
  book(s.id, call_usage(1, 1, 2));
  book(s.id, call_usage(1, 1, 2, 0.5, CostSource::Estimated));
  EXPECT_EQ(scalar(fmt::format("SELECT accumulated_cost FROM sessions WHERE id = '{}'", s.id)), "0.75");
  EXPECT_EQ(ledger(s.id), (std::vector<std::string>{"1/1/2/-/- - - model-a 0", "1/1/2/-/- 0.25 provider_reported model-a 0",
                                                    "1/1/2/-/- - - model-a 0", "1/1/2/-/- 0.5 estimated model-a 0"}));
}

TEST_F(UsageTest, CurrentCountersAndScheduleAreReplacedAccumulatedGrow) {
  auto s = create();
  MessageUsage first = call_usage(100, 20, 120);
  first.cache_read_tokens = 30;
  first.cache_write_tokens = 4;
  Usage current{.input_tokens = 100, .output_tokens = 20, .total_tokens = 120, .cache_read_input_tokens = 30,
                .cache_write_input_tokens = 4};
  book(s.id, first, "schedule-1", current);
  EXPECT_EQ(counters(s.id), "current 100/20/120/30/4 accumulated 100/20/120/30/4 - schedule-1");

  // A compaction passes the summary's size as current input and total only.
  MessageUsage summary = call_usage(500, 40, 540);
  summary.is_compaction = true;
  book(s.id, summary, std::nullopt, current_usage(40, std::nullopt, 40), std::nullopt);
  EXPECT_EQ(counters(s.id), "current 40/-/40/-/- accumulated 600/60/660/30/4 - schedule-1");
  EXPECT_EQ(ledger(s.id).back(), "500/40/540/-/- - - - 1");
}

TEST_F(UsageTest, UnknownSessionStoresNothing) {
  EXPECT_FALSE(manager().record_usage_metrics("20990101_1", std::nullopt, {}, "m", call_usage(1, 1, 2), token_));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM usage_ledger"), "0");
  EXPECT_EQ(totals("20990101_1"), SessionUsageTotals{});
}

TEST_F(UsageTest, TotalsCoverTheTreeTakingTheLargerOfCountersAndLedger) {
  auto parent = create("parent");
  auto child = create("child");
  auto grandchild = create("grandchild");
  auto stranger = create("stranger");
  exec(fmt::format("UPDATE sessions SET parent_session_id = '{}' WHERE id = '{}'", parent.id, child.id));
  exec(fmt::format("UPDATE sessions SET parent_session_id = '{}' WHERE id = '{}'", child.id, grandchild.id));
  // Parent: counters ahead of its (partial) ledger.
  exec(fmt::format("UPDATE sessions SET accumulated_input_tokens = 100, accumulated_output_tokens = 10, "
                   "accumulated_total_tokens = 110, accumulated_cost = 1.0 WHERE id = '{}'", parent.id));
  exec(fmt::format("INSERT INTO usage_ledger (session_id, created_timestamp, input_tokens, output_tokens, "
                   "total_tokens) VALUES ('{0}', 1, 30, 3, 33), ('{0}', 1, 20, 2, 22)", parent.id));
  // Child: ledger ahead of its counters, cost only in the ledger.
  exec(fmt::format("UPDATE sessions SET accumulated_input_tokens = 10 WHERE id = '{}'", child.id));
  exec(fmt::format("INSERT INTO usage_ledger (session_id, created_timestamp, input_tokens, cache_read_tokens, cost) "
                   "VALUES ('{}', 1, 50, 8, 0.5)", child.id));
  // Grandchild: booked normally.
  book(grandchild.id, call_usage(5, 6, 11));
  book(stranger.id, call_usage(1000, 1000, 2000, 9.0));

  EXPECT_EQ(totals(parent.id), (SessionUsageTotals{.input_tokens = 155,
                                                   .output_tokens = 16,
                                                   .total_tokens = 121,
                                                   .cache_read_tokens = 8,
                                                   .cache_write_tokens = 0,
                                                   .total_cost = 1.5}));
  EXPECT_EQ(totals(grandchild.id), (SessionUsageTotals{.input_tokens = 5,
                                                       .output_tokens = 6,
                                                       .total_tokens = 11,
                                                       .cache_read_tokens = 0,
                                                       .cache_write_tokens = 0,
                                                       .total_cost = std::nullopt}));
}

TEST_F(UsageTest, TotalsSaturateAtTheLargest32BitCount) {
  auto parent = create("parent");
  auto child = create("child");
  exec(fmt::format("UPDATE sessions SET parent_session_id = '{}' WHERE id = '{}'", parent.id, child.id));
  exec(fmt::format("UPDATE sessions SET accumulated_total_tokens = 2000000000, accumulated_input_tokens = 7 "
                   "WHERE id IN ('{}', '{}')", parent.id, child.id));
  auto t = totals(parent.id);
  EXPECT_EQ(t.total_tokens, 2147483647);
  EXPECT_EQ(t.input_tokens, 14);
  EXPECT_EQ(t.total_cost, std::nullopt);
}

// Bookings and totals reads keep each session's ledger sums between calls;
// whatever else changes the ledger, through this manager's pool or another
// process's, must be seen. The figures are checked against a manager that
// has kept nothing.
TEST_F(UsageTest, KeptLedgerSumsFollowEveryOtherWriterOfTheLedger) {
  auto parent = create("parent");
  auto child = create("child");
  exec(fmt::format("UPDATE sessions SET parent_session_id = '{}' WHERE id = '{}'", parent.id, child.id));
  // A ledger long enough for the reads to take the kept sums.
  exec(fmt::format("INSERT INTO usage_ledger (session_id, created_timestamp, input_tokens, output_tokens, "
                   "total_tokens, cost) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 80) "
                   "SELECT '{}', 1, i, i, 2 * i, i * 0.013 FROM n", parent.id));
  auto other = SessionManager::create(data_dir_);  // its own pool: another process, as far as SQLite can tell
  ASSERT_TRUE(other) << other.error().full_message();
  const auto carried = [&](const std::string& id) {
    return scalar(fmt::format(
        "SELECT COUNT(*) FROM usage_ledger WHERE session_id = '{}' AND cost_source = 'carried_forward'", id));
  };

  struct Step {
    std::string name;
    std::function<void()> change;
    std::string carried_rows;  // the parent's catch-up rows afterwards
  };
  const std::vector<Step> steps = {
      // Added one at a time these costs do not make 0.6 exactly.
      {"bookings", [&] { for (double cost : {0.1, 0.2, 0.3}) book(parent.id, call_usage(1, 2, 3, cost)); }, "0"},
      {"a child's booking", [&] { book(child.id, call_usage(5, 5, 10, 0.7)); }, "0"},
      {"a row from this pool",
       [&] {
         exec(fmt::format("INSERT INTO usage_ledger (session_id, created_timestamp, input_tokens, cost) "
                          "VALUES ('{}', 1, 40, 0.05)", parent.id));
         book(parent.id, call_usage(1, 1, 2, 0.01));
       },
       "0"},
      {"a booking by another process",
       [&] {
         ASSERT_TRUE(other->record_usage_metrics(parent.id, std::nullopt, {}, "m", call_usage(7, 7, 14, 0.2), token_));
       },
       "0"},
      // The kept sums would say the ledger still covers the counters.
      {"ledger emptied here, then a booking",
       [&] {
         exec(fmt::format("DELETE FROM usage_ledger WHERE session_id = '{}'", parent.id));
         book(parent.id, call_usage(1, 1, 2, 0.5));
       },
       "1"},
      {"ledger emptied by another process, then a booking",
       [&] {
         auto pool = other->storage()->pool(token_);
         ASSERT_TRUE(pool);
         auto conn = pool->acquire(token_);
         ASSERT_TRUE(conn);
         ASSERT_TRUE((*conn)->exec(fmt::format("DELETE FROM usage_ledger WHERE session_id = '{}'", parent.id)));
         book(parent.id, call_usage(1, 1, 2));
       },
       "1"},
      {"counters raised, then a booking",
       [&] {
         exec(fmt::format("UPDATE sessions SET accumulated_output_tokens = accumulated_output_tokens + 100 "
                          "WHERE id = '{}'", parent.id));
         book(parent.id, call_usage(1, 1, 2));
       },
       "2"},
      {"the child deleted", [&] { ASSERT_TRUE(manager().delete_session(child.id, token_)); }, "2"},
      // Costs of both infinities: SQLite's SUM is NULL from then on.
      {"costs that add up to NaN",
       [&] {
         constexpr double kInf = std::numeric_limits<double>::infinity();
         for (double cost : {kInf, -kInf, 0.5}) book(parent.id, call_usage(1, 1, 2, cost));
       },
       "2"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    (void)totals(parent.id);  // fills what is kept
    step.change();
    EXPECT_EQ(carried(parent.id), step.carried_rows);
    auto fresh = SessionManager::create(data_dir_);
    ASSERT_TRUE(fresh) << fresh.error().full_message();
    auto expected = fresh->get_session_usage_totals(parent.id, token_);
    ASSERT_TRUE(expected) << expected.error().full_message();
    EXPECT_EQ(totals(parent.id), *expected);
    EXPECT_EQ(totals(parent.id), *expected);  // and again, from what is kept
  }
}

// A booking compares the session's counters with the ledger's sums to
// decide the catch-up row; once seen within them, the kept sums vouch for
// the counters too, and the next bookings of the session read them no more.
// A counter raised from elsewhere still gets its catch-up row (above).
TEST_F(UsageTest, LaterBookingsOfASessionDoNotReadItsCountersAgain) {
  class CounterReads : public sqlite::StatementObserver {
   public:
    void statement_started(std::string_view sql) override {
      if (sql.starts_with("SELECT accumulated_input_tokens")) ++reads;
    }
    void write_committing() override {}
    std::atomic<int> reads{0};
  };
  auto s = create("s");
  auto observer = std::make_shared<CounterReads>();
  sqlite::set_statement_observer(observer);
  struct Uninstall {
    ~Uninstall() { sqlite::set_statement_observer(nullptr); }
  } uninstall;
  auto fresh = SessionManager::create(data_dir_);  // its pool's connections report to the observer
  ASSERT_TRUE(fresh) << fresh.error().full_message();
  for (double cost : {0.25, 0.5, 0.25}) {
    auto done = fresh->record_usage_metrics(s.id, std::nullopt, {}, "m", call_usage(1, 2, 3, cost), token_);
    ASSERT_TRUE(done) << done.error().full_message();
  }
  // None at all where this SQLite's SUM does not add in row order: then no
  // sums are kept and the catch-up statement itself decides each time.
  EXPECT_LE(observer->reads.load(), 1);
  EXPECT_EQ(ledger(s.id).size(), 3u);
  EXPECT_EQ(counters(s.id), "current -/-/-/-/- accumulated 3/6/9/0/0 1.0 -");
}

TEST_F(UsageTest, ConcurrentAppendsAndBookingsAreNeitherLostNorInterleaved) {
  constexpr int kThreads = 8;
  constexpr int kCalls = 50;
  auto shared = create("shared");
  std::vector<std::string> own;
  for (int i = 0; i < kThreads; ++i) own.push_back(create(fmt::format("own {}", i)).id);

  std::atomic<int> failures{0};
  auto run = [&](std::string id) {
    SessionManager copy = manager();  // shares the storage and its pool
    for (int i = 0; i < kCalls; ++i) {
      if (!copy.record_usage_metrics(id, std::nullopt, current_usage(1, 2, 3), "m",
                                     call_usage(1, 2, 3, 0.25, CostSource::Estimated), token_)) {
        ++failures;
      }
      if (!copy.add_message(id, text_message(conversation::Role::User, "turn", 1000 + i), token_)) ++failures;
    }
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back(run, own[i]);
    threads.emplace_back(run, shared.id);
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(counters(shared.id), "current 1/2/3/-/- accumulated 400/800/1200/0/0 100.0 -");
  for (const auto& id : own) EXPECT_EQ(counters(id), "current 1/2/3/-/- accumulated 50/100/150/0/0 12.5 -");
  EXPECT_EQ(scalar(fmt::format("SELECT COUNT(*) FROM usage_ledger WHERE session_id = '{}'", shared.id)), "400");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM usage_ledger"), "800");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM usage_ledger WHERE cost_source = 'carried_forward'"), "0");
  EXPECT_EQ(totals(shared.id).total_cost, 100.0);

  auto shared_loaded = manager().get_session(shared.id, true, token_);
  ASSERT_TRUE(shared_loaded);
  EXPECT_EQ(shared_loaded->message_count, 400u);
  // Each append saw the one before it: stored times never go backwards.
  std::int64_t previous = 0;
  for (const auto& m : shared_loaded->conversation->messages()) {
    EXPECT_GE(m.created, previous);
    previous = m.created;
  }
  for (const auto& id : own) EXPECT_EQ(manager().get_session(id, false, token_)->message_count, 50u);
  EXPECT_EQ(scalar("SELECT COUNT(DISTINCT message_id) FROM messages"), "800");
}

}  // namespace
}  // namespace nuvex::session
