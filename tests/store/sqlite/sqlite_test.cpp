#include "store/sqlite/sqlite.hpp"
#include "store/sqlite/log_flusher.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "base/cancellation.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::sqlite {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_ / "test.db"; }

  Connection open() {
    auto c = Connection::open(path_);
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().full_message());
    return std::move(*c);
  }

  static std::int64_t count(Connection& c, std::string_view sql) {
    auto st = c.prepare(sql);
    EXPECT_TRUE(st.has_value());
    EXPECT_TRUE(st->step().value_or(false));
    return st->column_int64(0);
  }

  const fakes::TempDir temp_{"nuvex-sqlite"};
  const fs::path dir_ = temp_.path();
  fs::path path_;
};

TEST_F(SqliteTest, BoundValuesRoundTripVerbatim) {
  Connection c = open();
  ASSERT_TRUE(c.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, s TEXT, i INTEGER, d REAL, b BLOB, n TEXT)"));

  const std::string injection = "x'); DROP TABLE t; --";
  const std::string with_nul("a\0b", 3);
  const std::byte blob[] = {std::byte{0}, std::byte{0xff}, std::byte{7}};

  auto ins = c.prepare("INSERT INTO t (s, i, d, b, n) VALUES (?1, :i, @d, $b, ?5)");
  ASSERT_TRUE(ins) << ins.error().full_message();
  EXPECT_EQ(ins->parameter_count(), 5);
  ASSERT_TRUE(ins->bind_text(1, injection));
  ASSERT_TRUE(ins->bind_int64(":i", INT64_MIN));
  ASSERT_TRUE(ins->bind_double("@d", 2.5));
  ASSERT_TRUE(ins->bind_blob("$b", blob));
  ASSERT_TRUE(ins->bind_null(5));
  ASSERT_TRUE(ins->run());
  EXPECT_EQ(c.changes(), 1);
  EXPECT_EQ(c.last_insert_rowid(), 1);

  // The same statement again, with edge values: reset keeps bindings that are not replaced.
  ASSERT_TRUE(ins->reset());
  ASSERT_TRUE(ins->bind_text(1, with_nul));
  ASSERT_TRUE(ins->bind_blob(4, std::span<const std::byte>{}));
  ASSERT_TRUE(ins->run());

  auto sel = c.prepare("SELECT s, i, d, b, n FROM t ORDER BY id");
  ASSERT_TRUE(sel);
  ASSERT_TRUE(sel->step().value());
  EXPECT_EQ(sel->column_text(0), injection);
  EXPECT_EQ(sel->column_int64(1), INT64_MIN);
  EXPECT_EQ(sel->column_double(2), 2.5);
  EXPECT_EQ(sel->column_blob(3), std::vector<std::byte>(std::begin(blob), std::end(blob)));
  EXPECT_TRUE(sel->column_is_null(4));
  EXPECT_EQ(sel->column_type(0), ColumnType::Text);
  EXPECT_EQ(sel->column_type(1), ColumnType::Integer);
  EXPECT_EQ(sel->column_type(2), ColumnType::Float);
  EXPECT_EQ(sel->column_type(3), ColumnType::Blob);
  EXPECT_EQ(sel->column_type(4), ColumnType::Null);
  EXPECT_EQ(sel->column_index("d"), 2);
  EXPECT_EQ(sel->column_index("missing"), std::nullopt);

  ASSERT_TRUE(sel->step().value());
  EXPECT_EQ(sel->column_text(0), with_nul);
  // An empty blob stays a blob, not NULL.
  EXPECT_EQ(sel->column_type(3), ColumnType::Blob);
  EXPECT_TRUE(sel->column_blob(3).empty());
  EXPECT_FALSE(sel->step().value());
}

// Names are looked up from a copy the statement keeps; a schema change that
// recompiles the statement must not leave the old names behind.
TEST_F(SqliteTest, ColumnNamesFollowARecompiledStatement) {
  Connection c = open();
  ASSERT_TRUE(c.exec("CREATE TABLE t (a INTEGER, b INTEGER); INSERT INTO t VALUES (1, 2)"));
  auto sel = c.prepare("SELECT * FROM t");
  ASSERT_TRUE(sel);
  ASSERT_TRUE(sel->step().value());
  EXPECT_EQ(sel->column_index("b"), 1);
  EXPECT_EQ(sel->column_index("a"), 0);
  ASSERT_TRUE(sel->reset());

  ASSERT_TRUE(c.exec("ALTER TABLE t RENAME COLUMN b TO renamed"));
  ASSERT_TRUE(sel->step().value());
  EXPECT_EQ(sel->column_index("b"), std::nullopt);
  EXPECT_EQ(sel->column_index("renamed"), 1);
  EXPECT_EQ(sel->column_int64(1), 2);
}

TEST_F(SqliteTest, ErrorsCarrySqliteCodeAndMessage) {
  Connection c = open();
  ASSERT_TRUE(c.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL)"));

  auto bad = c.prepare("SELEC 1");
  ASSERT_FALSE(bad);
  ASSERT_NE(bad.error().find<SqliteError>(), nullptr);
  EXPECT_EQ(bad.error().find<SqliteError>()->code, SQLITE_ERROR);
  EXPECT_NE(bad.error().message().find("syntax error"), std::string::npos) << bad.error().message();

  auto ins = c.prepare("INSERT INTO t (id, v) VALUES (?, ?)");
  ASSERT_TRUE(ins);
  EXPECT_FALSE(ins->bind_text(":nope", "x"));
  EXPECT_FALSE(ins->bind_int64(3, 1));  // out of range
  ASSERT_TRUE(ins->bind_null(2));
  auto r = ins->step();
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().find<SqliteError>(), nullptr);
  EXPECT_EQ(r.error().find<SqliteError>()->code, SQLITE_CONSTRAINT);
  EXPECT_EQ(r.error().find<SqliteError>()->extended_code, SQLITE_CONSTRAINT_NOTNULL);
  EXPECT_NE(r.error().message().find("NOT NULL"), std::string::npos) << r.error().message();

  // The failed statement stays usable.
  ASSERT_TRUE(ins->bind_text(2, "ok"));
  EXPECT_TRUE(ins->run());

  auto exec_err = c.exec("INSERT INTO missing VALUES (1)");
  ASSERT_FALSE(exec_err);
  EXPECT_NE(exec_err.error().message().find("no such table"), std::string::npos);

  auto missing = Connection::open(dir_ / "absent" / "x.db");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().find<SqliteError>()->code, SQLITE_CANTOPEN);
  EXPECT_FALSE(Connection::open(dir_ / "other.db", OpenMode::ReadWrite));
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  Connection c = open();
  ASSERT_TRUE(c.exec("CREATE TABLE t (v INTEGER)"));
  {
    auto tx = c.begin(BeginKind::Immediate);
    ASSERT_TRUE(tx);
    EXPECT_FALSE(c.autocommit());
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES (1)"));
  }
  EXPECT_TRUE(c.autocommit());
  EXPECT_EQ(count(c, "SELECT count(*) FROM t"), 0);

  {
    auto tx = c.begin(BeginKind::Exclusive);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES (2)"));
    ASSERT_TRUE(tx->rollback());
    EXPECT_FALSE(tx->commit());  // already finished
  }
  EXPECT_EQ(count(c, "SELECT count(*) FROM t"), 0);

  {
    auto tx = c.begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.exec("INSERT INTO t VALUES (3)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(count(c, "SELECT count(*) FROM t"), 1);

  // A nested BEGIN is SQLite's error, and leaves the outer transaction alone.
  auto outer = c.begin();
  ASSERT_TRUE(outer);
  EXPECT_FALSE(c.begin(BeginKind::Immediate));
  EXPECT_FALSE(c.autocommit());
}

TEST_F(SqliteTest, BeginImmediateWaitsUnderBusyTimeout) {
  Connection a = open();
  ASSERT_TRUE(a.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (v INTEGER)"));
  auto held = a.begin(BeginKind::Immediate);
  ASSERT_TRUE(held);

  Connection impatient = open();
  ASSERT_TRUE(impatient.set_busy_timeout(10ms));
  auto busy = impatient.begin(BeginKind::Immediate);
  ASSERT_FALSE(busy);
  ASSERT_NE(busy.error().find<SqliteError>(), nullptr);
  EXPECT_EQ(busy.error().find<SqliteError>()->code, SQLITE_BUSY);
  // WAL lets a reader go on meanwhile.
  EXPECT_EQ(count(impatient, "SELECT count(*) FROM t"), 0);

  base::Result<void> waited_result;
  std::thread waiter([&] {
    Connection patient = open();
    ASSERT_TRUE(patient.set_busy_timeout(60s));
    auto tx = patient.begin(BeginKind::Immediate);
    if (!tx) {
      waited_result = std::unexpected(tx.error());
      return;
    }
    waited_result = patient.exec("INSERT INTO t VALUES (2)");
    if (waited_result) waited_result = tx->commit();
  });
  base::sleep_for(50ms, base::CancellationToken());
  ASSERT_TRUE(a.exec("INSERT INTO t VALUES (1)"));
  ASSERT_TRUE(held->commit());
  waiter.join();
  ASSERT_TRUE(waited_result) << waited_result.error().full_message();
  EXPECT_EQ(count(a, "SELECT count(*) FROM t"), 2);
}

TEST_F(SqliteTest, CancelEndsALockWait) {
  Connection a = open();
  ASSERT_TRUE(a.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (v INTEGER)"));
  auto held = a.begin(BeginKind::Immediate);
  ASSERT_TRUE(held);

  struct Case {
    const char* name;
    std::function<base::Result<void>(Connection&)> write;
  };
  const Case cases[] = {
      {"exec", [](Connection& c) { return c.exec("INSERT INTO t VALUES (1)"); }},
      {"statement",
       [](Connection& c) -> base::Result<void> {
         auto st = NUVEX_TRY(c.prepare("INSERT INTO t VALUES (1)"));
         return st.run();
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Connection waiter = open();
    // Only the token can end this wait.
    ASSERT_TRUE(waiter.set_busy_timeout(std::chrono::hours(1)));
    base::CancellationToken token;
    waiter.set_cancel_token(token);
    auto result = std::async(std::launch::async, [&] { return tc.write(waiter); });
    base::sleep_for(50ms, base::CancellationToken());  // most likely waiting by now; either way it must end
    token.cancel();
    const bool ended = result.wait_for(60s) == std::future_status::ready;
    if (!ended) {
      ASSERT_TRUE(held->rollback());  // frees the waiter so that the test can end
    }
    ASSERT_TRUE(ended);
    auto done = result.get();
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().find<base::Cancelled>(), nullptr) << done.error().full_message();
    EXPECT_EQ(done.error().find<SqliteError>(), nullptr);

    // Without its token the connection is back to the timeout alone.
    waiter.set_cancel_token(std::nullopt);
    ASSERT_TRUE(waiter.set_busy_timeout(10ms));
    auto busy = tc.write(waiter);
    ASSERT_FALSE(busy);
    ASSERT_NE(busy.error().find<SqliteError>(), nullptr) << busy.error().full_message();
    EXPECT_EQ(busy.error().find<SqliteError>()->code, SQLITE_BUSY);
  }
  ASSERT_TRUE(held->commit());
  EXPECT_EQ(count(a, "SELECT count(*) FROM t"), 0);
}

TEST_F(SqliteTest, CachedStatementComesBackResetAndUnbound) {
  Connection c = open();
  ASSERT_TRUE(c.exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2), (3)"));
  constexpr std::string_view kSql = "SELECT v FROM t WHERE v >= ?1 OR ?1 IS NULL ORDER BY v";
  auto rows = [](Statement& st) {
    std::vector<std::int64_t> out;
    while (st.step().value_or(false)) out.push_back(st.column_int64(0));
    return out;
  };
  {
    auto st = c.prepare_cached(kSql);
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->bind_int64(1, 2));
    // Released after one row of two, with its read still open.
    ASSERT_TRUE((*st)->step().value_or(false));
    EXPECT_EQ((*st)->column_int64(0), 2);
  }
  {
    // The same SQL again: from the first row, and the old binding gone.
    auto st = c.prepare_cached(kSql);
    ASSERT_TRUE(st);
    EXPECT_EQ(rows(**st), (std::vector<std::int64_t>{1, 2, 3}));
    // While it is out, the same SQL gets a statement of its own.
    auto second = c.prepare_cached(kSql);
    ASSERT_TRUE(second);
    ASSERT_TRUE((*second)->bind_int64(1, 3));
    EXPECT_EQ(rows(**second), (std::vector<std::int64_t>{3}));
  }
  // The half-read statement no longer holds its read: another connection
  // may write without waiting.
  {
    auto st = c.prepare_cached(kSql);
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->step().value_or(false));
  }
  Connection other = open();
  EXPECT_TRUE(other.exec("INSERT INTO t VALUES (4)"));
  auto st = c.prepare_cached(kSql);
  ASSERT_TRUE(st);
  EXPECT_EQ(rows(**st), (std::vector<std::int64_t>{1, 2, 3, 4}));

  EXPECT_FALSE(c.prepare_cached("SELECT nothing FROM nowhere"));
}

TEST_F(SqliteTest, ClosingWithCachedStatementsClosesAtOnce) {
  // The last connection to close a WAL database removes its journal; one
  // that a live statement kept open would leave it behind.
  const fs::path wal = path_.string() + "-wal";
  auto use = [&](Connection& c) {
    auto st = c.prepare_cached("SELECT count(*) FROM t");
    ASSERT_TRUE(st);
    ASSERT_TRUE((*st)->step().value_or(false));
  };
  {
    Connection c = open();
    ASSERT_TRUE(c.exec("PRAGMA journal_mode = WAL; CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1)"));
    use(c);
    ASSERT_TRUE(fs::exists(wal));
    // Moved, then replaced: each handle closes exactly once, statements first.
    Connection moved = std::move(c);
    use(moved);
    moved = open();
    use(moved);
  }
  EXPECT_FALSE(fs::exists(wal));
}

TEST_F(SqliteTest, NoticesReplacedFile) {
  Connection c = open();
  ASSERT_TRUE(c.exec("CREATE TABLE t (v INTEGER)"));
  EXPECT_FALSE(c.file_has_moved());
  fs::remove(path_);
  EXPECT_TRUE(c.file_has_moved());
}

// The observer sees each statement as prepared and counts only commits that
// held the write lock: a read's commit, and a write transaction rolled back,
// are not commits of anything.
TEST_F(SqliteTest, ObserverSeesStatementsAndWriteCommits) {
  struct Seen : StatementObserver {
    std::vector<std::string> statements;
    int commits = 0;
    void statement_started(std::string_view sql) override { statements.emplace_back(sql); }
    void write_committing() override { ++commits; }
  };
  auto seen = std::make_shared<Seen>();
  Connection unobserved = open();
  set_statement_observer(seen);
  Connection c = open();
  set_statement_observer(nullptr);

  ASSERT_TRUE(c.exec("CREATE TABLE t (v INTEGER)"));
  EXPECT_EQ(seen->commits, 1);
  {
    auto tx = c.begin(BeginKind::Immediate);
    ASSERT_TRUE(tx);
    auto insert = c.prepare("INSERT INTO t (v) VALUES (?)");
    ASSERT_TRUE(insert && insert->bind_int64(1, 7) && insert->run());
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(seen->commits, 2);
  {
    auto tx = c.begin();
    ASSERT_TRUE(tx);
    EXPECT_EQ(count(c, "SELECT count(*) FROM t"), 1);
    ASSERT_TRUE(tx->commit());
  }
  {
    auto tx = c.begin(BeginKind::Immediate);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.exec("DELETE FROM t"));
  }
  EXPECT_EQ(seen->commits, 2);
  EXPECT_EQ(seen->statements,
            (std::vector<std::string>{"CREATE TABLE t (v INTEGER)", "BEGIN IMMEDIATE", "INSERT INTO t (v) VALUES (?)",
                                      "COMMIT", "BEGIN", "SELECT count(*) FROM t", "COMMIT", "BEGIN IMMEDIATE",
                                      "DELETE FROM t", "ROLLBACK"}));

  // A connection opened before the observer was set reports nothing.
  ASSERT_TRUE(unobserved.exec("INSERT INTO t (v) VALUES (1)"));
  EXPECT_EQ(seen->commits, 2);
}

// A commit under `defer_sync` does not wait for the disk; the level comes
// back whatever happened, and nothing changes outside write-ahead logging,
// where a lower level could cost a power loss the whole file.
TEST_F(SqliteTest, DeferredSyncLowersTheLevelOnlyInWalModeAndPutsItBack) {
  Connection c = open();
  const auto level = [&] { return count(c, "PRAGMA synchronous"); };
  const std::int64_t full = level();
  ASSERT_GT(full, 1);
  {
    auto deferred = c.defer_sync();
    ASSERT_TRUE(deferred) << deferred.error().full_message();
    EXPECT_FALSE(deferred->deferred());
    EXPECT_EQ(level(), full);  // rollback journal: left as it is
  }
  ASSERT_TRUE(c.exec("PRAGMA journal_mode = WAL"));
  ASSERT_TRUE(c.exec("CREATE TABLE t (v INTEGER)"));
  {
    auto deferred = c.defer_sync();
    ASSERT_TRUE(deferred) << deferred.error().full_message();
    EXPECT_TRUE(deferred->deferred());
    EXPECT_EQ(level(), 1);
    auto tx = c.begin(BeginKind::Immediate);
    ASSERT_TRUE(tx && c.exec("INSERT INTO t (v) VALUES (1)") && tx->commit());
  }
  EXPECT_EQ(level(), full);
  {
    auto deferred = c.defer_sync();
    ASSERT_TRUE(deferred);
    auto tx = c.begin(BeginKind::Immediate);
    ASSERT_TRUE(tx && c.exec("INSERT INTO t (v) VALUES (2)"));
  }  // rolled back, then put back
  EXPECT_EQ(level(), full);
  EXPECT_EQ(count(c, "SELECT count(*) FROM t"), 1);
  {
    auto tx = c.begin();
    ASSERT_TRUE(tx);
    EXPECT_FALSE(c.defer_sync());  // SQLite refuses the change inside a transaction
    ASSERT_TRUE(tx->commit());
  }
  ASSERT_TRUE(c.exec("PRAGMA synchronous = OFF"));
  {
    auto deferred = c.defer_sync();
    ASSERT_TRUE(deferred);
    EXPECT_FALSE(deferred->deferred());
    EXPECT_EQ(level(), 0);
  }
  EXPECT_EQ(level(), 0);
}

// Flushes asked for from many threads while commits go on are run one at a
// time and all answered; a log that is not there is nothing to flush, and
// a flusher goes only once its flush has ended.
TEST_F(SqliteTest, LogFlushesAskedForAtOnceAreAllAnsweredOneAtATime) {
  Connection c = open();
  ASSERT_TRUE(c.exec("PRAGMA journal_mode = WAL"));
  ASSERT_TRUE(c.exec("CREATE TABLE t (v INTEGER)"));
  ASSERT_TRUE(fs::exists(path_.string() + "-wal"));
  {
    LogFlusher flusher(path_);
    std::vector<std::thread> askers;
    for (int i = 0; i < 4; ++i)
      askers.emplace_back([&] {
        for (int j = 0; j < 50; ++j) flusher.flush_soon();
      });
    for (int v = 0; v < 20; ++v) {
      auto deferred = c.defer_sync();
      ASSERT_TRUE(deferred && deferred->deferred());
      ASSERT_TRUE(c.exec(fmt::format("INSERT INTO t (v) VALUES ({})", v)));
      flusher.flush_soon();
    }
    for (auto& t : askers) t.join();
    flusher.wait_idle();
    flusher.flush_soon();
  }  // the last flush may still run: the destructor waits for it
  EXPECT_EQ(count(c, "SELECT count(*) FROM t"), 20);

  LogFlusher missing(dir_ / "absent.db");
  missing.flush_soon();
  missing.wait_idle();
  EXPECT_FALSE(fs::exists(dir_ / "absent.db-wal"));
}

}  // namespace
}  // namespace nuvex::sqlite
