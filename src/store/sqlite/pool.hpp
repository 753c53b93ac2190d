#pragma once

// A bounded pool of SQLite connections shared by every task of a storage.
// Connections are opened on demand, handed out to waiters in arrival order,
// checked before reuse and retired when idle or old for too long.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>

#include "base/cancellation.hpp"
#include "base/deadline.hpp"
#include "base/error.hpp"
#include "store/sqlite/sqlite.hpp"

namespace nuvex::sqlite {

// What every connection the pool opens is set up with.
struct ConnectOptions {
  std::filesystem::path path;
  bool create_if_missing = true;
  // Write-ahead logging, with the log file kept when the last connection
  // closes: deleting it at exit and creating it again at the next start
  // costs two file operations and a sync each time, and the checkpoint of
  // that close two more syncs.
  bool wal_journal = true;
  bool foreign_keys = true;
  std::chrono::milliseconds busy_timeout = std::chrono::seconds(30);
};

struct PoolOptions {
  std::size_t max_connections = 10;
  base::Clock::duration acquire_timeout = std::chrono::seconds(30);
  // Empty: no limit.
  std::optional<base::Clock::duration> idle_timeout = std::chrono::seconds(600);
  std::optional<base::Clock::duration> max_lifetime = std::chrono::seconds(1800);
  bool test_before_acquire = true;
  // Taking a connection for longer than this is logged as a warning.
  base::Clock::duration slow_acquire_threshold = std::chrono::seconds(2);
};

// The typed cause of an acquire that ran out of time.
struct PoolTimedOut {};

namespace detail {
struct PoolState;
}

// A connection on loan from the pool; destroying the handle gives it back.
// A transaction left open on it is rolled back on return.
class [[nodiscard]] PooledConnection {
 public:
  PooledConnection(PooledConnection&& other) noexcept;
  PooledConnection& operator=(PooledConnection&&) = delete;
  PooledConnection(const PooledConnection&) = delete;
  PooledConnection& operator=(const PooledConnection&) = delete;
  ~PooledConnection();

  Connection& operator*() { return conn_->connection; }
  Connection* operator->() { return &conn_->connection; }

 private:
  friend struct detail::PoolState;
  friend class Pool;
  struct Slot {
    Connection connection;
    base::Clock::time_point created;
    base::Clock::time_point idle_since;
  };
  PooledConnection(std::shared_ptr<detail::PoolState> pool, std::unique_ptr<Slot> conn)
      : pool_(std::move(pool)), conn_(std::move(conn)) {}

  std::shared_ptr<detail::PoolState> pool_;
  std::unique_ptr<Slot> conn_;
  // The write turn a writer's loan holds (`Pool::acquire_writer`), given
  // back after the connection.
  std::shared_ptr<WriteTurns> held_turn_;
};

// Copies share the same connections. Building a pool opens nothing.
class Pool {
 public:
  Pool(ConnectOptions connect, PoolOptions options);

  // Waits, behind earlier callers, until a connection is free or may be
  // opened; fails on the acquire time-out, on cancellation (`base::Cancelled`,
  // at once when the token already is), or when opening a connection fails.
  // The token stays with the connection until it is given back: cancelling
  // it also ends the connection's waits for other connections' locks.
  base::Result<PooledConnection> acquire(const base::CancellationToken& token);
  // `acquire` for a caller that is about to write: the database's write turn
  // is taken first and held for the whole loan, then the connection. A writer
  // that borrowed first would hold a connection idle while it queued for the
  // turn, and under many writers readers would find none left. Transactions
  // on the loan take no further turn, so the holder must not ask the pool
  // for a second writer's loan. Waiting for the turn ends as a wait for
  // SQLite's lock does: SQLITE_BUSY after the busy time-out, or cancelled.
  base::Result<PooledConnection> acquire_writer(const base::CancellationToken& token);

  // Connections open right now, lent out or idle.
  std::size_t size() const;
  std::size_t idle() const;
  // Callers queued in `acquire`.
  std::size_t waiting() const;

 private:
  std::shared_ptr<detail::PoolState> state_;
};

}  // namespace nuvex::sqlite
