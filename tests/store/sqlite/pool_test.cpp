#include "store/sqlite/pool.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "fakes/temp_dir.hpp"

namespace nuvex::sqlite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class PoolTest : public ::testing::Test {
 protected:
  void SetUp() override { connect_.path = dir_ / "sessions.db"; }

  PooledConnection take(Pool& pool) {
    auto c = pool.acquire(token_);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().full_message());
    return std::move(*c);
  }

  static std::string text(Connection& c, std::string_view sql) {
    auto st = c.prepare(sql);
    EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().full_message());
    if (!st || !st->step().value_or(false)) return "<no row>";
    return st->column_text(0);
  }

  // A temporary table lives and dies with its connection, so it tells
  // whether the pool handed out the same connection again.
  static void mark(Connection& c) { ASSERT_TRUE(c.exec("CREATE TEMP TABLE marker (v INTEGER)")); }
  static bool marked(Connection& c) {
    return text(c, "SELECT count(*) FROM temp.sqlite_master WHERE name = 'marker'") == "1";
  }

  static void wait_for_waiters(const Pool& pool, std::size_t n) {
    while (pool.waiting() != n) std::this_thread::sleep_for(1ms);
  }

  const fakes::TempDir temp_{"nuvex-pool"};
  const fs::path dir_ = temp_.path();
  ConnectOptions connect_;
  PoolOptions options_;
  base::CancellationToken token_;
};

TEST_F(PoolTest, OpensLazilyWithConnectionSettings) {
  Pool pool(connect_, options_);
  EXPECT_FALSE(fs::exists(connect_.path));
  EXPECT_EQ(pool.size(), 0u);

  PooledConnection c = take(pool);
  EXPECT_TRUE(fs::exists(connect_.path));
  EXPECT_EQ(text(*c, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(text(*c, "PRAGMA foreign_keys"), "1");
  EXPECT_EQ(c->busy_timeout(), 30s);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.idle(), 0u);
}

// The log file outlives the pool, so the next start finds it instead of
// creating it again, and it keeps its frames: the close ran no checkpoint,
// and the next open reads the rows from the log.
TEST_F(PoolTest, KeepsTheWriteAheadLogWhenTheLastConnectionCloses) {
  const fs::path wal = connect_.path.native() + "-wal";
  {
    Pool pool(connect_, options_);
    PooledConnection c = take(pool);
    ASSERT_TRUE(c->exec("CREATE TABLE t (v INTEGER)"));
    ASSERT_TRUE(c->exec("INSERT INTO t (v) VALUES (1)"));
  }
  ASSERT_TRUE(fs::exists(wal));
  EXPECT_GT(fs::file_size(wal), 0u);
  Pool again(connect_, options_);
  PooledConnection c = take(again);
  EXPECT_EQ(text(*c, "SELECT count(*) FROM t"), "1");
}

TEST_F(PoolTest, ReusesReturnedConnectionAndRollsBackItsTransaction) {
  Pool pool(connect_, options_);
  {
    PooledConnection c = take(pool);
    mark(*c);
    ASSERT_TRUE(c->exec("CREATE TABLE t (v INTEGER)"));
    ASSERT_TRUE(c->exec("BEGIN; INSERT INTO t VALUES (1)"));
  }
  EXPECT_EQ(pool.idle(), 1u);
  PooledConnection again = take(pool);
  EXPECT_TRUE(marked(*again));
  EXPECT_TRUE(again->autocommit());
  EXPECT_EQ(text(*again, "SELECT count(*) FROM t"), "0");
  EXPECT_EQ(pool.size(), 1u);
}

TEST_F(PoolTest, AcquireTimesOutAtSizeLimit) {
  options_.max_connections = 2;
  options_.acquire_timeout = 50ms;
  Pool pool(connect_, options_);
  PooledConnection a = take(pool);
  PooledConnection b = take(pool);
  auto third = pool.acquire(token_);
  ASSERT_FALSE(third);
  EXPECT_NE(third.error().find<PoolTimedOut>(), nullptr);
  EXPECT_EQ(pool.size(), 2u);
  EXPECT_EQ(pool.waiting(), 0u);
}

TEST_F(PoolTest, ServesWaitersInArrivalOrder) {
  options_.max_connections = 1;
  Pool pool(connect_, options_);
  std::optional<PooledConnection> held(take(pool));

  std::mutex mu;
  std::vector<int> order;
  std::vector<std::thread> threads;
  constexpr int kWaiters = 5;
  for (int i = 0; i < kWaiters; ++i) {
    threads.emplace_back([&, i] {
      auto c = pool.acquire(token_);
      ASSERT_TRUE(c) << c.error().full_message();
      std::lock_guard lk(mu);
      order.push_back(i);
    });
    wait_for_waiters(pool, static_cast<std::size_t>(i) + 1);
  }
  held.reset();
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(pool.size(), 1u);
}

TEST_F(PoolTest, CancelledWaiterLeavesTheQueue) {
  options_.max_connections = 1;
  options_.acquire_timeout = 60s;
  Pool pool(connect_, options_);
  std::optional<PooledConnection> held(take(pool));

  base::CancellationToken first_token;
  std::optional<base::Error> first_error;
  std::thread first_thread([&] {
    auto c = pool.acquire(first_token);
    if (!c) first_error = c.error();
  });
  wait_for_waiters(pool, 1);
  bool second_got_one = false;
  std::thread second_thread([&] { second_got_one = pool.acquire(token_).has_value(); });
  wait_for_waiters(pool, 2);

  first_token.cancel();
  first_thread.join();
  ASSERT_TRUE(first_error.has_value());
  EXPECT_EQ(first_error->find<PoolTimedOut>(), nullptr);
  EXPECT_NE(first_error->find<base::Cancelled>(), nullptr);
  EXPECT_EQ(pool.waiting(), 1u);

  held.reset();
  second_thread.join();
  EXPECT_TRUE(second_got_one);
}

TEST_F(PoolTest, CancelledTokenTakesNothing) {
  Pool pool(connect_, options_);
  base::CancellationToken cancelled;
  cancelled.cancel();
  auto c = pool.acquire(cancelled);
  ASSERT_FALSE(c);
  EXPECT_NE(c.error().find<base::Cancelled>(), nullptr);
  EXPECT_FALSE(fs::exists(connect_.path));

  // Nor from the idle connections.
  { PooledConnection open = take(pool); }
  ASSERT_EQ(pool.idle(), 1u);
  EXPECT_FALSE(pool.acquire(cancelled));
  EXPECT_EQ(pool.idle(), 1u);
}

TEST_F(PoolTest, BorrowersTokenEndsTheLockWaitsOfItsConnection) {
  connect_.busy_timeout = std::chrono::hours(1);
  Pool pool(connect_, options_);
  PooledConnection writer = take(pool);
  ASSERT_TRUE(writer->exec("CREATE TABLE t (v INTEGER)"));
  auto held = writer->begin(BeginKind::Immediate);
  ASSERT_TRUE(held);

  base::CancellationToken borrower;
  {
    auto c = pool.acquire(borrower);
    ASSERT_TRUE(c) << c.error().full_message();
    borrower.cancel();
    auto busy = (*c)->exec("INSERT INTO t VALUES (1)");
    ASSERT_FALSE(busy);
    EXPECT_NE(busy.error().find<base::Cancelled>(), nullptr) << busy.error().full_message();
  }
  ASSERT_TRUE(held->commit());
}

// Writers of one pool wait for each other's turn before SQLite's lock, with
// the lock wait's answers: busy once the timeout is spent, cancelled by the
// borrower's token, the lock once the holder commits.
TEST_F(PoolTest, WritersOfOnePoolTakeTurns) {
  Pool pool(connect_, options_);
  PooledConnection a = take(pool);
  PooledConnection b = take(pool);
  ASSERT_TRUE(a->exec("CREATE TABLE t (v INTEGER)"));
  auto held = a->begin(BeginKind::Immediate);
  ASSERT_TRUE(held);

  ASSERT_TRUE(b->set_busy_timeout(10ms));
  auto busy = b->begin(BeginKind::Immediate);
  ASSERT_FALSE(busy);
  ASSERT_NE(busy.error().find<SqliteError>(), nullptr) << busy.error().full_message();
  EXPECT_EQ(busy.error().find<SqliteError>()->code, SQLITE_BUSY);

  base::CancellationToken cancelled;
  cancelled.cancel();
  ASSERT_TRUE(b->set_busy_timeout(std::chrono::hours(1)));
  b->set_cancel_token(cancelled);
  auto refused = b->begin(BeginKind::Exclusive);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find<base::Cancelled>(), nullptr) << refused.error().full_message();
  b->set_cancel_token(std::nullopt);
  // Reading needs no turn.
  EXPECT_EQ(text(*b, "SELECT count(*) FROM t"), "0");

  base::Result<void> waited = base::fail("not run");
  std::thread waiter([&] {
    auto tx = b->begin(BeginKind::Immediate);
    if (!tx) {
      waited = std::unexpected(tx.error());
      return;
    }
    waited = b->exec("INSERT INTO t VALUES (2)");
    if (waited) waited = tx->commit();
  });
  ASSERT_TRUE(a->exec("INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(held->commit());
  waiter.join();
  ASSERT_TRUE(waited) << waited.error().full_message();
  EXPECT_EQ(text(*a, "SELECT count(*) FROM t"), "2");
}

// However a write transaction ends, or fails to begin, the next writer
// finds the turn free.
TEST_F(PoolTest, EveryEndOfAWriteTransactionGivesTheTurnBack) {
  struct Case {
    const char* name;
    std::function<void(Connection&)> end;
  };
  const Case cases[] = {
      {"commit",
       [](Connection& c) {
         auto tx = c.begin(BeginKind::Immediate);
         ASSERT_TRUE(tx);
         ASSERT_TRUE(c.exec("INSERT INTO t VALUES (1)"));
         ASSERT_TRUE(tx->commit());
       }},
      {"rollback",
       [](Connection& c) {
         auto tx = c.begin(BeginKind::Immediate);
         ASSERT_TRUE(tx);
         ASSERT_TRUE(tx->rollback());
       }},
      {"dropped",
       [](Connection& c) {
         auto tx = c.begin(BeginKind::Exclusive);
         ASSERT_TRUE(tx);
       }},
      {"moved, then dropped",
       [](Connection& c) {
         auto tx = c.begin(BeginKind::Immediate);
         ASSERT_TRUE(tx);
         Transaction moved(std::move(*tx));
       }},
      {"failed begin",
       [](Connection& c) {
         ASSERT_TRUE(c.exec("BEGIN"));
         // SQLite refuses a transaction inside a transaction.
         ASSERT_FALSE(c.begin(BeginKind::Immediate));
         ASSERT_TRUE(c.exec("ROLLBACK"));
       }},
  };
  Pool pool(connect_, options_);
  PooledConnection a = take(pool);
  PooledConnection b = take(pool);
  ASSERT_TRUE(a->exec("CREATE TABLE t (v INTEGER)"));
  ASSERT_TRUE(b->set_busy_timeout(10ms));
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    tc.end(*a);
    auto next = b->begin(BeginKind::Immediate);
    ASSERT_TRUE(next) << next.error().full_message();
    ASSERT_TRUE(next->commit());
  }
}

// A writer's loan takes the write turn before a connection, so writers
// queued for the turn leave the connections to readers; the turn goes back
// with the loan, and a loan's own transactions take none.
TEST_F(PoolTest, WritersQueueForTheTurnWithoutHoldingAConnection) {
  options_.max_connections = 2;
  options_.acquire_timeout = 200ms;
  Pool pool(connect_, options_);
  {
    PooledConnection setup = take(pool);
    ASSERT_TRUE(setup->exec("CREATE TABLE t (v INTEGER)"));
  }
  auto first = pool.acquire_writer(token_);
  ASSERT_TRUE(first) << first.error().full_message();
  std::optional<PooledConnection> loan(std::move(*first));
  auto tx = (*loan)->begin(BeginKind::Immediate);
  ASSERT_TRUE(tx) << tx.error().full_message();
  ASSERT_TRUE((*loan)->exec("INSERT INTO t VALUES (1)"));

  std::vector<std::thread> writers;
  std::vector<base::Result<void>> wrote(3, base::fail("not run"));
  for (int i = 0; i < 3; ++i) {
    writers.emplace_back([&, i] {
      auto loan = pool.acquire_writer(token_);
      if (!loan) {
        wrote[i] = std::unexpected(loan.error());
        return;
      }
      auto own = (*loan)->begin(BeginKind::Immediate);
      if (!own) {
        wrote[i] = std::unexpected(own.error());
        return;
      }
      wrote[i] = (*loan)->exec("INSERT INTO t VALUES (2)");
      if (wrote[i]) wrote[i] = own->commit();
    });
  }
  std::this_thread::sleep_for(50ms);
  // The three waiting writers hold nothing: a reader still gets the second
  // connection, and sees only what is committed.
  EXPECT_EQ(pool.size(), 1u);
  {
    PooledConnection reader = take(pool);
    EXPECT_EQ(text(*reader, "SELECT count(*) FROM t"), "0");
  }
  // Committing keeps the turn with the loan: the waiting writers go on
  // only once it is given back.
  ASSERT_TRUE(tx->commit());
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(text(**loan, "SELECT count(*) FROM t"), "1");
  loan.reset();
  for (auto& w : writers) w.join();
  for (const auto& w : wrote) EXPECT_TRUE(w) << w.error().full_message();
}

TEST_F(PoolTest, AWritersWaitForTheTurnEndsLikeALockWait) {
  connect_.busy_timeout = 20ms;
  Pool pool(connect_, options_);
  auto taken = pool.acquire_writer(token_);
  ASSERT_TRUE(taken) << taken.error().full_message();
  std::optional<PooledConnection> holder(std::move(*taken));

  auto busy = pool.acquire_writer(token_);
  ASSERT_FALSE(busy);
  ASSERT_NE(busy.error().find<SqliteError>(), nullptr) << busy.error().full_message();
  EXPECT_EQ(busy.error().find<SqliteError>()->code, SQLITE_BUSY);

  base::CancellationToken cancelled;
  cancelled.cancel();
  auto refused = pool.acquire_writer(cancelled);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find<base::Cancelled>(), nullptr) << refused.error().full_message();
  // Neither refusal took a connection.
  EXPECT_EQ(pool.size(), 1u);

  // A loan dropped with its transaction open is rolled back, then the turn
  // is free for the next writer, who leaves it free for a plain begin.
  ASSERT_TRUE((*holder)->exec("CREATE TABLE t (v INTEGER)"));
  ASSERT_TRUE((*holder)->exec("BEGIN IMMEDIATE; INSERT INTO t VALUES (1)"));
  holder.reset();
  {
    auto next = pool.acquire_writer(token_);
    ASSERT_TRUE(next) << next.error().full_message();
    EXPECT_EQ(text(**next, "SELECT count(*) FROM t"), "0");
  }
  PooledConnection plain = take(pool);
  auto tx = plain->begin(BeginKind::Immediate);
  ASSERT_TRUE(tx) << tx.error().full_message();
  ASSERT_TRUE(tx->commit());
}

TEST_F(PoolTest, RetiresIdleAndOldConnections) {
  struct Case {
    const char* name;
    std::optional<base::Clock::duration> idle_timeout;
    std::optional<base::Clock::duration> max_lifetime;
    bool reused;
  };
  const Case cases[] = {
      {"no limits", std::nullopt, std::nullopt, true},
      {"idle too long", 1ms, std::nullopt, false},
      {"lived too long", std::nullopt, 1ms, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    options_.idle_timeout = tc.idle_timeout;
    options_.max_lifetime = tc.max_lifetime;
    Pool pool(connect_, options_);
    {
      PooledConnection c = take(pool);
      mark(*c);
    }
    std::this_thread::sleep_for(20ms);
    PooledConnection c = take(pool);
    EXPECT_EQ(marked(*c), tc.reused);
    EXPECT_EQ(pool.size(), 1u);
  }
}

TEST_F(PoolTest, ConnectionPastItsLifetimeIsClosedOnReturn) {
  options_.max_lifetime = 1ms;
  Pool pool(connect_, options_);
  {
    PooledConnection c = take(pool);
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(pool.size(), 0u);
  EXPECT_EQ(pool.idle(), 0u);
}

TEST_F(PoolTest, TestsIdleConnectionBeforeHandingItOut) {
  for (bool test : {true, false}) {
    SCOPED_TRACE(test ? "tested" : "untested");
    options_.test_before_acquire = test;
    Pool pool(connect_, options_);
    {
      PooledConnection c = take(pool);
      ASSERT_TRUE(c->exec("CREATE TABLE old_file (v INTEGER)"));
    }
    for (const char* suffix : {"", "-wal", "-shm"}) fs::remove(connect_.path.string() + suffix);

    PooledConnection c = take(pool);
    // A checked pool notices the file is gone and opens a new one in its place.
    EXPECT_EQ(text(*c, "SELECT count(*) FROM sqlite_master WHERE name = 'old_file'"), test ? "0" : "1");
    EXPECT_EQ(fs::exists(connect_.path), test);
    EXPECT_EQ(pool.size(), 1u);
  }
}

TEST_F(PoolTest, FailedOpenFreesItsPlace) {
  options_.max_connections = 1;
  options_.acquire_timeout = 60s;
  connect_.path = dir_ / "absent" / "sessions.db";
  Pool pool(connect_, options_);
  for (int i = 0; i < 2; ++i) {
    auto c = pool.acquire(token_);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().find<PoolTimedOut>(), nullptr);
    EXPECT_EQ(pool.size(), 0u);
  }
}

}  // namespace
}  // namespace nuvex::sqlite
