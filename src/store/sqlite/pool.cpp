#include "store/sqlite/pool.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"

namespace nuvex::sqlite {

namespace detail {

struct PoolState {
  using Slot = PooledConnection::Slot;

  PoolState(ConnectOptions c, PoolOptions o) : connect(std::move(c)), options(o) {}

  bool expired(const Slot& slot, base::Clock::time_point now) const {
    if (options.max_lifetime && now - slot.created >= *options.max_lifetime) return true;
    return options.idle_timeout && now - slot.idle_since >= *options.idle_timeout;
  }

  // Moves idle connections past their limits into `out`, to be closed once
  // the lock is dropped: closing may checkpoint the journal, which is slow.
  void reap_locked(base::Clock::time_point now, std::vector<std::unique_ptr<Slot>>& out) {
    auto keep = std::stable_partition(idle.begin(), idle.end(), [&](const auto& s) { return !expired(*s, now); });
    for (auto it = keep; it != idle.end(); ++it) out.push_back(std::move(*it));
    size -= static_cast<std::size_t>(idle.end() - keep);
    idle.erase(keep, idle.end());
  }

  base::Result<std::unique_ptr<Slot>> open_slot(const base::CancellationToken& token) const {
    Connection conn = NUVEX_TRY(
        Connection::open(connect.path, connect.create_if_missing ? OpenMode::ReadWriteCreate : OpenMode::ReadWrite));
    // Set first so that switching the journal mode waits out other writers,
    // for as long as the borrower is willing to.
    NUVEX_TRY(conn.set_busy_timeout(connect.busy_timeout));
    conn.set_cancel_token(token);
    conn.share_write_turns(write_turns);
    if (connect.wal_journal) {
      NUVEX_TRY(conn.exec("PRAGMA journal_mode = WAL"));
      NUVEX_TRY(conn.keep_wal_file());
    }
    if (connect.foreign_keys) NUVEX_TRY(conn.exec("PRAGMA foreign_keys = ON"));
    auto now = base::Clock::now();
    return std::make_unique<Slot>(Slot{std::move(conn), now, now});
  }

  // A connection whose file was deleted or replaced would work on without
  // error while nobody else sees its writes.
  // Checked on every loan, so the probe statement is cached.
  static bool healthy(Connection& conn) {
    if (conn.file_has_moved()) return false;
    auto probe = conn.prepare_cached("SELECT 1");
    return probe && (*probe)->step().has_value();
  }

  void give_back(std::unique_ptr<Slot> slot) {
    // The loan is over: the borrower's token no longer governs the rollback
    // below nor the next borrower.
    slot->connection.set_cancel_token(std::nullopt);
    auto now = base::Clock::now();
    bool keep = true;
    if (!slot->connection.autocommit()) keep = slot->connection.exec("ROLLBACK").has_value();
    if (options.max_lifetime && now - slot->created >= *options.max_lifetime) keep = false;
    std::vector<std::unique_ptr<Slot>> to_close;
    {
      std::lock_guard lk(mu);
      if (keep) {
        slot->idle_since = now;
        idle.push_back(std::move(slot));
      } else {
        to_close.push_back(std::move(slot));
        --size;
      }
      reap_locked(now, to_close);
      wake_first_locked();
    }
  }

  void release_reservation() {
    std::lock_guard lk(mu);
    --size;
    wake_first_locked();
  }

  // Only the first waiter can take what was freed; waking the others too
  // would have every one of hundreds of waiters run, look and sleep again on
  // each return.
  void wake_first_locked() {
    if (!waiters.empty()) waiters.front()->notify_one();
  }

  const ConnectOptions connect;
  const PoolOptions options;
  // One database, so one write lock: its writers take turns here.
  const std::shared_ptr<WriteTurns> write_turns = std::make_shared<WriteTurns>();

  mutable std::mutex mu;
  // Most recently returned last; reuse takes from the back so that the
  // surplus at the front ages out.
  std::deque<std::unique_ptr<Slot>> idle;
  std::size_t size = 0;  // open connections, lent out or idle, plus reservations
  // In arrival order, each waiter's own wake-up.
  std::deque<std::condition_variable*> waiters;
};

}  // namespace detail

namespace {

base::Error acquire_cancelled() { return base::cancelled_error("waiting for a database connection was cancelled"); }

}  // namespace

PooledConnection::PooledConnection(PooledConnection&& other) noexcept
    : pool_(std::move(other.pool_)), conn_(std::move(other.conn_)), held_turn_(std::move(other.held_turn_)) {}

PooledConnection::~PooledConnection() {
  auto turn = std::move(held_turn_);
  if (pool_ && conn_) {
    conn_->connection.set_write_turn_held(false);
    // A transaction left open is rolled back in here, still under the turn.
    pool_->give_back(std::move(conn_));
  }
  if (turn) turn->give_back();
}

Pool::Pool(ConnectOptions connect, PoolOptions options)
    : state_(std::make_shared<detail::PoolState>(std::move(connect), options)) {}

base::Result<PooledConnection> Pool::acquire(const base::CancellationToken& token) {
  using Slot = PooledConnection::Slot;
  auto& s = *state_;
  // Checked before anything else so that a cancelled caller leaves the pool,
  // idle connections included, exactly as it was.
  if (token.is_cancelled()) return std::unexpected(acquire_cancelled());
  const auto start = base::Clock::now();
  std::unique_ptr<Slot> taken;
  std::vector<std::unique_ptr<Slot>> to_close;
  {
    std::unique_lock lk(s.mu);
    std::condition_variable turn;
    s.waiters.push_back(&turn);
    s.reap_locked(start, to_close);
    // Reaping may have made room for the first waiter.
    if (!to_close.empty()) s.wake_first_locked();
    auto ready = [&] { return s.waiters.front() == &turn && (!s.idle.empty() || s.size < s.options.max_connections); };
    auto waited = base::cancellable_wait(lk, turn, token, start + s.options.acquire_timeout, ready);
    if (!waited) {
      s.waiters.erase(std::find(s.waiters.begin(), s.waiters.end(), &turn));
      // The caller behind us may be first in line now.
      s.wake_first_locked();
      lk.unlock();
      to_close.clear();
      if (waited.error() == base::WaitError::Cancelled) return std::unexpected(acquire_cancelled());
      return std::unexpected(base::Error::of(PoolTimedOut{}, "timed out waiting for a database connection"));
    }
    s.waiters.pop_front();
    const auto now = base::Clock::now();
    while (!s.idle.empty() && !taken) {
      auto slot = std::move(s.idle.back());
      s.idle.pop_back();
      if (s.expired(*slot, now)) {
        to_close.push_back(std::move(slot));
        --s.size;
      } else {
        taken = std::move(slot);
      }
    }
    // Reserve the place of the connection about to be opened.
    if (!taken) ++s.size;
    // The next in line may find room too.
    s.wake_first_locked();
  }
  to_close.clear();

  if (taken) taken->connection.set_cancel_token(token);
  // A connection that fails the check gives its place to a fresh one.
  if (taken && s.options.test_before_acquire && !detail::PoolState::healthy(taken->connection)) taken.reset();
  if (!taken) {
    auto opened = s.open_slot(token);
    if (!opened) {
      s.release_reservation();
      return std::unexpected(std::move(opened).error());
    }
    taken = std::move(*opened);
  }

  const auto elapsed = base::Clock::now() - start;
  if (elapsed > s.options.slow_acquire_threshold) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    base::log::warn("slow acquire of a database connection", {{"elapsed_ms", fmt::format("{}", ms)}});
  }
  return PooledConnection(state_, std::move(taken));
}

base::Result<PooledConnection> Pool::acquire_writer(const base::CancellationToken& token) {
  if (token.is_cancelled()) return std::unexpected(acquire_cancelled());
  auto& s = *state_;
  NUVEX_TRY(s.write_turns->wait_for_turn(token, base::Clock::now() + s.connect.busy_timeout));
  auto loan = acquire(token);
  if (!loan) {
    s.write_turns->give_back();
    return std::unexpected(std::move(loan).error());
  }
  loan->conn_->connection.set_write_turn_held(true);
  loan->held_turn_ = s.write_turns;
  return loan;
}

std::size_t Pool::size() const {
  std::lock_guard lk(state_->mu);
  return state_->size;
}

std::size_t Pool::idle() const {
  std::lock_guard lk(state_->mu);
  return state_->idle.size();
}

std::size_t Pool::waiting() const {
  std::lock_guard lk(state_->mu);
  return state_->waiters.size();
}

}  // namespace nuvex::sqlite
