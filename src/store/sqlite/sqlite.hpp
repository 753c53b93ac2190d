#pragma once

// A thin owning layer over SQLite. Statements take their values through bound
// parameters only, so no caller ever splices data into SQL text.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace nuvex::sqlite {

// The typed cause carried by every error that SQLite reported; the error's
// message is SQLite's own text.
struct SqliteError {
  int code = 0;           // primary result code (SQLITE_BUSY, ...)
  int extended_code = 0;  // extended result code
};

enum class OpenMode { ReadOnly, ReadWrite, ReadWriteCreate };

enum class ColumnType { Integer, Float, Text, Blob, Null };

namespace detail {
struct BusyWait;
struct StatementCache;
}  // namespace detail

// Watches what connections do, for measuring what a piece of work costs the
// disk (how many commits, which statements). It only looks: nothing a
// connection does changes when one is set. Threading: called on the thread
// that runs the statement, from any connection at once, so an observer
// guards its own state.
class StatementObserver {
 public:
  virtual ~StatementObserver() = default;
  // A statement starts running, with its SQL text as it was prepared.
  virtual void statement_started(std::string_view sql) = 0;
  // A transaction that holds the write lock is about to commit.
  virtual void write_committing() = 0;
};

// Connections opened from now on report to `observer` (none: null) for as
// long as they live; connections already open keep what they had.
void set_statement_observer(std::shared_ptr<StatementObserver> observer);

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameter indexes start at 1, as in SQL ("?1"). Names include their
  // prefix character (":id", "@id", "$id").
  base::Result<void> bind_text(int index, std::string_view value);
  base::Result<void> bind_int64(int index, std::int64_t value);
  base::Result<void> bind_double(int index, double value);
  base::Result<void> bind_null(int index);
  base::Result<void> bind_blob(int index, std::span<const std::byte> value);
  base::Result<void> bind_text(std::string_view name, std::string_view value);
  base::Result<void> bind_int64(std::string_view name, std::int64_t value);
  base::Result<void> bind_double(std::string_view name, double value);
  base::Result<void> bind_null(std::string_view name);
  base::Result<void> bind_blob(std::string_view name, std::span<const std::byte> value);
  int parameter_count() const;

  // Advances to the next row: true when a row is ready, false when done.
  base::Result<bool> step();
  // Runs a statement that returns no rows of interest to completion.
  base::Result<void> run();
  // Makes the statement runnable again; bindings stay as they are.
  base::Result<void> reset();

  // Column indexes start at 0 and are only meaningful after `step` gave a row.
  int column_count() const;
  std::string column_name(int index) const;
  std::optional<int> column_index(std::string_view name) const;
  ColumnType column_type(int index) const;
  bool column_is_null(int index) const;
  std::int64_t column_int64(int index) const;
  double column_double(int index) const;
  std::string column_text(int index) const;
  std::vector<std::byte> column_blob(int index) const;

 private:
  friend class Connection;
  friend class CachedStatement;
  Statement(sqlite3* db, sqlite3_stmt* stmt, std::shared_ptr<const detail::BusyWait> busy)
      : db_(db), stmt_(stmt), busy_(std::move(busy)) {}
  base::Result<int> named_index(std::string_view name) const;
  base::Result<void> check(int rc) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  // Result column names, kept for lookups by name: asking SQLite for each
  // name takes the connection's lock and a scan per lookup. Taken again when
  // SQLite recompiles the statement (a schema change), which may rename them.
  mutable std::vector<std::string> column_names_;
  mutable int names_compiled_ = -1;
  // The connection's waiting rules, to tell a lock wait its token cut short
  // from one that ran out of time.
  std::shared_ptr<const detail::BusyWait> busy_;
};

// A statement lent from its connection's cache. Releasing it resets the
// statement and clears its bindings, ready for the next borrower of the same
// SQL. The handle must be released before its connection is closed or handed
// to another thread (a pooled connection goes back to the pool): declare it
// after the connection or pooled handle it came from.
class [[nodiscard]] CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept;
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() { return stmt_; }
  Statement* operator->() { return &stmt_; }

 private:
  friend class Connection;
  CachedStatement(detail::StatementCache* cache, std::string sql, Statement stmt)
      : cache_(cache), sql_(std::move(sql)), stmt_(std::move(stmt)) {}

  detail::StatementCache* cache_;
  std::string sql_;
  Statement stmt_;
};

enum class BeginKind { Deferred, Immediate, Exclusive };

class Connection;

// The turn that writers of one database in this process take before they ask
// SQLite for its write lock. SQLite makes a writer that finds the lock taken
// sleep and retry (up to 100 ms a time), so under many writers the lock
// stands free while they sleep; here the next writer is woken the moment the
// turn is given back. SQLite's lock still decides: writers that take no turn
// (other processes, statements outside a write transaction) are waited out
// by the busy handler as before.
class WriteTurns {
 public:
  enum class Taken { Yes, TimedOut, Cancelled };
  // Waits until no other writer holds the turn, `deadline` passes or `token`
  // is cancelled.
  Taken take(const std::optional<base::CancellationToken>& token, base::Clock::time_point deadline);
  // `take` with the answers a wait for SQLite's own lock gives: SQLITE_BUSY
  // when the time is up, `base::Cancelled` on cancellation.
  base::Result<void> wait_for_turn(const std::optional<base::CancellationToken>& token,
                                   base::Clock::time_point deadline);
  void give_back();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// Rolls back on destruction unless committed or rolled back before.
class [[nodiscard]] Transaction {
 public:
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  base::Result<void> commit();
  base::Result<void> rollback();

 private:
  friend class Connection;
  Transaction(Connection& conn, std::shared_ptr<WriteTurns> turn) : conn_(&conn), turn_(std::move(turn)) {}
  void give_back_turn();
  Connection* conn_;
  // Held from BEGIN IMMEDIATE until the transaction ends.
  std::shared_ptr<WriteTurns> turn_;
};

class Connection {
 public:
  static base::Result<Connection> open(const std::filesystem::path& path, OpenMode mode = OpenMode::ReadWriteCreate);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs fixed SQL text, possibly several statements, discarding any rows.
  base::Result<void> exec(std::string_view sql);
  base::Result<Statement> prepare(std::string_view sql);
  // Like `prepare`, but keeps the compiled statement for the next call with
  // the same text, saving the parse on hot paths. For fixed SQL only: text
  // built from varying parts would fill the cache with one-off statements.
  // Asking again while the first handle is out compiles a second statement.
  // The cached statements belong to the connection and are finalized before
  // it closes. Threading: like the connection itself, the cache is used by
  // one thread at a time and takes no lock.
  base::Result<CachedStatement> prepare_cached(std::string_view sql);
  // Runs one fixed statement through that cache, discarding any rows: for
  // the statements every write runs (transactions, savepoints).
  base::Result<void> exec_cached(std::string_view sql);
  base::Result<Transaction> begin(BeginKind kind = BeginKind::Deferred);

  // How long a statement retries while another connection holds a lock
  // before failing with SQLITE_BUSY (none until set). Set here only: the
  // busy_timeout pragma would replace the wait that watches the token.
  base::Result<void> set_busy_timeout(std::chrono::milliseconds timeout);
  std::chrono::milliseconds busy_timeout() const;
  // From now on, cancelling `token` ends a wait for another connection's lock
  // at once, failing the statement with `base::Cancelled`; no token: only the
  // busy timeout ends it. Statements that need not wait run regardless. Call
  // it between statements, on the thread that uses the connection.
  void set_cancel_token(std::optional<base::CancellationToken> token);

  // False while a transaction is open on this connection.
  bool autocommit() const;
  // Whether the file this connection opened was since deleted, renamed or
  // replaced, leaving the connection on a file nobody else sees.
  bool file_has_moved() const;
  // Keeps the write-ahead log file, and the frames in it, when the last
  // connection closes: the next open finds it instead of creating (and
  // syncing) it again, and the close runs no checkpoint.
  base::Result<void> keep_wal_file();
  std::int64_t last_insert_rowid() const;
  // Unique among the connections this process opens, for as long as it runs.
  std::uint64_t id() const { return id_; }
  // PRAGMA data_version: changes whenever another connection, of this
  // process or any other, has committed to the file since the last call;
  // this connection's own commits leave it as it is.
  base::Result<std::int64_t> data_version();
  // From now until the returned guard goes, this connection's commits do not
  // wait for the disk (synchronous = NORMAL); the guard puts back the level
  // it found. Only in write-ahead-log mode, where such a commit is still
  // atomic and ordered: it survives a crash of the process, and after a
  // power loss it is either whole or gone together with every commit after
  // it until the next one that waits, which makes it durable too. In any
  // other journal mode the guard changes nothing. Call it outside a
  // transaction (SQLite refuses the change inside one), and end every
  // transaction begun under it before the guard goes.
  class [[nodiscard]] DeferredSync {
   public:
    DeferredSync(DeferredSync&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)), level_(other.level_) {}
    DeferredSync& operator=(DeferredSync&&) = delete;
    ~DeferredSync();
    // Whether the level was lowered: false outside write-ahead-log mode or
    // when commits did not wait for the disk already.
    bool deferred() const { return conn_ != nullptr; }

   private:
    friend class Connection;
    DeferredSync(Connection* conn, std::int64_t level) : conn_(conn), level_(level) {}
    Connection* conn_;
    std::int64_t level_;
  };
  base::Result<DeferredSync> defer_sync();
  // Rows this connection has inserted, changed or deleted since it opened.
  std::int64_t total_changes() const;
  std::int64_t changes() const;
  // Immediate and exclusive transactions begun from now on first take a turn
  // at `turns`, shared by the connections of one database (none: no turns).
  void share_write_turns(std::shared_ptr<WriteTurns> turns);
  // While set, whoever uses this connection already holds the write turn
  // (`Pool::acquire_writer`): transactions begun on it neither take the turn
  // nor give it back.
  void set_write_turn_held(bool held) { write_turn_held_ = held; }

 private:
  explicit Connection(sqlite3* db);
  base::Error error(int rc) const;

  sqlite3* db_ = nullptr;
  // Heap-held so that lent handles keep pointing at it when the connection
  // moves.
  std::unique_ptr<detail::StatementCache> cache_;
  // Shared with the statements; its address is what SQLite hands the busy
  // handler, so it stays put when the connection moves.
  std::shared_ptr<detail::BusyWait> busy_;
  // Held so that the hooks' argument outlives them.
  std::shared_ptr<StatementObserver> observer_;
  std::shared_ptr<WriteTurns> write_turns_;
  bool write_turn_held_ = false;
  std::uint64_t id_ = 0;
};

}  // namespace nuvex::sqlite
