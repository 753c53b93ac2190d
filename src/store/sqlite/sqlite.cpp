#include "store/sqlite/sqlite.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <map>
#include <mutex>
#include <numeric>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"

namespace nuvex::sqlite {

namespace detail {

// How a connection waits while another one holds a lock it needs: SQLite
// calls `busy_handler` below between attempts, and it sleeps on the token so
// that a cancel ends the wait at once rather than when the timeout runs out.
// (sqlite3_interrupt would not do: it stops running statements but not a lock
// wait, which retries inside SQLite without looking at the interrupt flag.)
//
// Threading: a connection is used by one thread at a time, and SQLite runs the
// handler on the thread that runs the statement, so `timeout` and `token` are
// read without a lock; they change only between statements, on that same
// thread (`set_busy_timeout`, `set_cancel_token`). Other threads touch only
// the token's shared state, which is safe to cancel from anywhere.
struct BusyWait {
  std::chrono::milliseconds timeout{0};
  std::optional<base::CancellationToken> token;

  bool cancelled() const { return token && token->is_cancelled(); }
};

// Idle statements by their SQL text, one per text. Owned by the connection
// and used only by the thread that holds it, so it takes no lock.
struct StatementCache {
  // Enough for every fixed statement of a store; past it, a statement is
  // simply finalized when released.
  static constexpr std::size_t kCapacity = 64;

  std::map<std::string, Statement, std::less<>> idle;
};

}  // namespace detail

namespace {

using std::chrono::milliseconds;

// SQLite's own schedule: quick retries first, then one every 100 ms.
constexpr std::array<milliseconds, 12> kBusyDelays{
    milliseconds(1),  milliseconds(2),  milliseconds(5),  milliseconds(10), milliseconds(15), milliseconds(20),
    milliseconds(25), milliseconds(25), milliseconds(25), milliseconds(50), milliseconds(50), milliseconds(100)};

// Returns non-zero to try the lock again, zero to fail with SQLITE_BUSY.
// `count` is the number of earlier calls for the same lock; the time waited so
// far is reckoned from the schedule, as SQLite does, so no state is kept here.
int busy_handler(void* arg, int count) {
  const auto& busy = *static_cast<const detail::BusyWait*>(arg);
  const auto n = static_cast<std::size_t>(count);
  const std::size_t scheduled = std::min(n, kBusyDelays.size());
  const milliseconds waited = std::accumulate(kBusyDelays.begin(), kBusyDelays.begin() + scheduled, milliseconds(0)) +
                              kBusyDelays.back() * static_cast<int>(n - scheduled);
  const milliseconds delay = std::min(kBusyDelays[std::min(n, kBusyDelays.size() - 1)], busy.timeout - waited);
  if (delay <= milliseconds(0)) return 0;
  if (!busy.token) {
    std::this_thread::sleep_for(delay);
    return 1;
  }
  return busy.token->wait_for(delay) ? 0 : 1;
}

// A lock wait cut short by the token. It is no SqliteError: the lock is not
// what went wrong, and a caller must not retry as if it were.
bool wait_cancelled(int rc, const detail::BusyWait* busy) {
  return busy && (rc & 0xff) == SQLITE_BUSY && busy->cancelled();
}

base::Error wait_cancelled_error() { return base::cancelled_error("waiting for a database lock was cancelled"); }

base::Error error_from(sqlite3* db, int rc, const detail::BusyWait* busy) {
  if (wait_cancelled(rc, busy)) return wait_cancelled_error();
  // Without a handle (a failed open) only the code's generic text is known.
  std::string message = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  int extended = db ? sqlite3_extended_errcode(db) : rc;
  return base::Error::of(SqliteError{rc & 0xff, extended}, std::move(message));
}

// The observer new connections report to. Read once per open, so a mutex
// costs nothing that matters.
struct ObserverSlot {
  std::mutex mu;
  std::shared_ptr<StatementObserver> observer;
};

ObserverSlot& observer_slot() {
  // Never destroyed: connections may still open while the program exits.
  static auto* slot = new ObserverSlot;
  return *slot;
}

int on_trace(unsigned type, void* arg, void* /*stmt*/, void* sql) {
  // A trigger's sub-program reports "-- " and its name; only statements count.
  const char* text = static_cast<const char*>(sql);
  if (type == SQLITE_TRACE_STMT && text && !std::string_view(text).starts_with("--"))
    static_cast<StatementObserver*>(arg)->statement_started(text);
  return 0;
}

int on_commit(void* arg) {
  static_cast<StatementObserver*>(arg)->write_committing();
  return 0;  // never turns the commit into a rollback
}

base::Result<void> too_long(std::size_t size) {
  return base::fail(fmt::format("value of {} bytes is too large to bind", size));
}

}  // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      stmt_(std::exchange(other.stmt_, nullptr)),
      column_names_(std::move(other.column_names_)),
      names_compiled_(std::exchange(other.names_compiled_, -1)),
      busy_(std::move(other.busy_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
    column_names_ = std::move(other.column_names_);
    names_compiled_ = std::exchange(other.names_compiled_, -1);
    busy_ = std::move(other.busy_);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

base::Result<void> Statement::check(int rc) const {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(error_from(db_, rc, busy_.get()));
}

base::Result<int> Statement::named_index(std::string_view name) const {
  std::string z(name);
  int index = sqlite3_bind_parameter_index(stmt_, z.c_str());
  if (index == 0) return base::fail(fmt::format("no parameter named {}", name));
  return index;
}

base::Result<void> Statement::bind_text(int index, std::string_view value) {
  if (value.size() > INT_MAX) return too_long(value.size());
  return check(sqlite3_bind_text(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
}

base::Result<void> Statement::bind_int64(int index, std::int64_t value) {
  return check(sqlite3_bind_int64(stmt_, index, value));
}

base::Result<void> Statement::bind_double(int index, double value) {
  return check(sqlite3_bind_double(stmt_, index, value));
}

base::Result<void> Statement::bind_null(int index) { return check(sqlite3_bind_null(stmt_, index)); }

base::Result<void> Statement::bind_blob(int index, std::span<const std::byte> value) {
  if (value.size() > INT_MAX) return too_long(value.size());
  // A null pointer would bind NULL rather than an empty blob.
  if (value.empty()) return check(sqlite3_bind_zeroblob(stmt_, index, 0));
  return check(sqlite3_bind_blob(stmt_, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT));
}

base::Result<void> Statement::bind_text(std::string_view name, std::string_view value) {
  return bind_text(NUVEX_TRY(named_index(name)), value);
}
base::Result<void> Statement::bind_int64(std::string_view name, std::int64_t value) {
  return bind_int64(NUVEX_TRY(named_index(name)), value);
}
base::Result<void> Statement::bind_double(std::string_view name, double value) {
  return bind_double(NUVEX_TRY(named_index(name)), value);
}
base::Result<void> Statement::bind_null(std::string_view name) { return bind_null(NUVEX_TRY(named_index(name))); }
base::Result<void> Statement::bind_blob(std::string_view name, std::span<const std::byte> value) {
  return bind_blob(NUVEX_TRY(named_index(name)), value);
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

base::Result<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  base::Error e = error_from(db_, rc, busy_.get());
  // Leaves the statement reusable after a failure.
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(e));
}

base::Result<void> Statement::run() {
  while (NUVEX_TRY(step())) {}
  return {};
}

base::Result<void> Statement::reset() { return check(sqlite3_reset(stmt_)); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name ? name : "";
}

std::optional<int> Statement::column_index(std::string_view name) const {
  const int compiled = sqlite3_stmt_status(stmt_, SQLITE_STMTSTATUS_REPREPARE, 0);
  if (compiled != names_compiled_) {
    const int n = column_count();
    column_names_.clear();
    column_names_.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      const char* c = sqlite3_column_name(stmt_, i);
      column_names_.emplace_back(c ? c : "");
    }
    names_compiled_ = compiled;
  }
  for (std::size_t i = 0; i < column_names_.size(); ++i)
    if (column_names_[i] == name) return static_cast<int>(i);
  return std::nullopt;
}

ColumnType Statement::column_type(int index) const {
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

bool Statement::column_is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

std::int64_t Statement::column_int64(int index) const { return sqlite3_column_int64(stmt_, index); }

double Statement::column_double(int index) const { return sqlite3_column_double(stmt_, index); }

std::string Statement::column_text(int index) const {
  // Text first, then size: the size call refers to the converted form.
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  if (!text) return {};
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
}

std::vector<std::byte> Statement::column_blob(int index) const {
  const auto* data = static_cast<const std::byte*>(sqlite3_column_blob(stmt_, index));
  if (!data) return {};
  return std::vector<std::byte>(data, data + sqlite3_column_bytes(stmt_, index));
}

// ---- CachedStatement ----

CachedStatement::CachedStatement(CachedStatement&& other) noexcept
    : cache_(std::exchange(other.cache_, nullptr)), sql_(std::move(other.sql_)), stmt_(std::move(other.stmt_)) {}

CachedStatement::~CachedStatement() {
  if (!cache_ || !stmt_.stmt_) return;
  // The reset also ends any read the statement still held open; its result
  // repeats the last step's error, which the borrower has already seen.
  sqlite3_reset(stmt_.stmt_);
  sqlite3_clear_bindings(stmt_.stmt_);
  if (cache_->idle.size() < detail::StatementCache::kCapacity)
    cache_->idle.try_emplace(std::move(sql_), std::move(stmt_));
}

// ---- Transaction ----

WriteTurns::Taken WriteTurns::take(const std::optional<base::CancellationToken>& token,
                                   base::Clock::time_point deadline) {
  std::unique_lock lk(mu_);
  auto free = [&] { return !held_; };
  if (token) {
    if (auto waited = base::cancellable_wait(lk, cv_, *token, deadline, free); !waited) {
      return waited.error() == base::WaitError::Cancelled ? Taken::Cancelled : Taken::TimedOut;
    }
  } else if (!cv_.wait_until(lk, deadline, free)) {
    return Taken::TimedOut;
  }
  held_ = true;
  return Taken::Yes;
}

base::Result<void> WriteTurns::wait_for_turn(const std::optional<base::CancellationToken>& token,
                                             base::Clock::time_point deadline) {
  switch (take(token, deadline)) {
    case Taken::Yes: return {};
    case Taken::Cancelled: return std::unexpected(wait_cancelled_error());
    case Taken::TimedOut: break;
  }
  return std::unexpected(base::Error::of(SqliteError{SQLITE_BUSY, SQLITE_BUSY}, sqlite3_errstr(SQLITE_BUSY)));
}

void WriteTurns::give_back() {
  {
    std::lock_guard lk(mu_);
    held_ = false;
  }
  cv_.notify_one();
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), turn_(std::move(other.turn_)) {}

Transaction::~Transaction() {
  // A failure here leaves nothing to do: SQLite has already ended the
  // transaction if rolling back is impossible.
  if (conn_) (void)conn_->exec_cached("ROLLBACK");
  give_back_turn();
}

void Transaction::give_back_turn() {
  if (auto turn = std::move(turn_)) turn->give_back();
}

base::Result<void> Transaction::commit() {
  if (!conn_) return base::fail("transaction already finished");
  // A failed COMMIT (SQLITE_BUSY) leaves the transaction open, so the
  // destructor still rolls it back.
  NUVEX_TRY(conn_->exec_cached("COMMIT"));
  conn_ = nullptr;
  give_back_turn();
  return {};
}

base::Result<void> Transaction::rollback() {
  if (!conn_) return base::fail("transaction already finished");
  Connection* conn = std::exchange(conn_, nullptr);
  auto rolled_back = conn->exec_cached("ROLLBACK");
  give_back_turn();
  return rolled_back;
}

void set_statement_observer(std::shared_ptr<StatementObserver> observer) {
  auto& slot = observer_slot();
  std::lock_guard lock(slot.mu);
  slot.observer = std::move(observer);
}

// ---- Connection ----

base::Result<Connection> Connection::open(const std::filesystem::path& path, OpenMode mode) {
  // Nothing reads SQLite's memory statistics, and keeping them puts every
  // allocation of every connection behind one process-wide mutex, which many
  // connections at work queue on. Settable only before the library starts,
  // which the first open does.
  static std::once_flag no_memory_statistics;
  std::call_once(no_memory_statistics, [] { (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0); });
  int flags = SQLITE_OPEN_EXRESCODE;
  switch (mode) {
    case OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    case OpenMode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
    case OpenMode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    base::Error e = error_from(db, rc, nullptr).context(fmt::format("unable to open database file {}", path.string()));
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  sqlite3_extended_result_codes(db, 1);
  return Connection(db);
}

Connection::Connection(sqlite3* db)
    : db_(db), cache_(std::make_unique<detail::StatementCache>()), busy_(std::make_shared<detail::BusyWait>()) {
  static std::atomic<std::uint64_t> opened{0};
  id_ = opened.fetch_add(1, std::memory_order_relaxed) + 1;
  // Installed once: the handler follows later changes of the timeout and
  // token through `busy_`.
  sqlite3_busy_handler(db_, busy_handler, busy_.get());
  {
    auto& slot = observer_slot();
    std::lock_guard lock(slot.mu);
    observer_ = slot.observer;
  }
  if (observer_) {
    sqlite3_trace_v2(db_, SQLITE_TRACE_STMT, on_trace, observer_.get());
    // SQLite calls the commit hook only for transactions that hold the write
    // lock, so the reads' commits do not count.
    sqlite3_commit_hook(db_, on_commit, observer_.get());
  }
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      busy_(std::move(other.busy_)),
      observer_(std::move(other.observer_)),
      write_turns_(std::move(other.write_turns_)),
      write_turn_held_(std::exchange(other.write_turn_held_, false)),
      id_(std::exchange(other.id_, 0)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    cache_.reset();
    sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    busy_ = std::move(other.busy_);
    observer_ = std::move(other.observer_);
    write_turns_ = std::move(other.write_turns_);
    write_turn_held_ = std::exchange(other.write_turn_held_, false);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

// The cached statements go first, so the close happens now; close_v2 defers
// it until any other statements still alive are finalized.
Connection::~Connection() {
  cache_.reset();
  sqlite3_close_v2(db_);
}

base::Error Connection::error(int rc) const { return error_from(db_, rc, busy_.get()); }

base::Result<void> Connection::exec(std::string_view sql) {
  std::string text(sql);
  char* message = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc == SQLITE_OK) return {};
  std::string what = message ? message : sqlite3_errstr(rc);
  sqlite3_free(message);
  if (wait_cancelled(rc, busy_.get())) return std::unexpected(wait_cancelled_error());
  return std::unexpected(base::Error::of(SqliteError{rc & 0xff, sqlite3_extended_errcode(db_)}, std::move(what)));
}

base::Result<Statement> Connection::prepare(std::string_view sql) {
  if (sql.size() > INT_MAX) return base::fail("statement text too long");
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return std::unexpected(error(rc));
  }
  if (!stmt) return base::fail("statement text holds no statement");
  return Statement(db_, stmt, busy_);
}

base::Result<CachedStatement> Connection::prepare_cached(std::string_view sql) {
  if (auto it = cache_->idle.find(sql); it != cache_->idle.end()) {
    auto node = cache_->idle.extract(it);
    return CachedStatement(cache_.get(), std::move(node.key()), std::move(node.mapped()));
  }
  Statement stmt = NUVEX_TRY(prepare(sql));
  return CachedStatement(cache_.get(), std::string(sql), std::move(stmt));
}

base::Result<void> Connection::exec_cached(std::string_view sql) {
  auto statement = NUVEX_TRY(prepare_cached(sql));
  return statement->run();
}

base::Result<Transaction> Connection::begin(BeginKind kind) {
  if (kind == BeginKind::Deferred) {
    NUVEX_TRY(exec_cached("BEGIN"));
    return Transaction(*this, nullptr);
  }
  std::shared_ptr<WriteTurns> turn;
  if (write_turns_ && !write_turn_held_) {
    // The same limit as a wait for SQLite's lock.
    NUVEX_TRY(write_turns_->wait_for_turn(busy_->token, base::Clock::now() + busy_->timeout));
    turn = write_turns_;
  }
  auto begun = exec_cached(kind == BeginKind::Immediate ? "BEGIN IMMEDIATE" : "BEGIN EXCLUSIVE");
  if (!begun) {
    if (turn) turn->give_back();
    return std::unexpected(std::move(begun).error());
  }
  return Transaction(*this, std::move(turn));
}

void Connection::share_write_turns(std::shared_ptr<WriteTurns> turns) { write_turns_ = std::move(turns); }

base::Result<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  if (timeout < milliseconds(0)) return base::fail("busy timeout must not be negative");
  busy_->timeout = timeout;
  return {};
}

std::chrono::milliseconds Connection::busy_timeout() const { return busy_->timeout; }

void Connection::set_cancel_token(std::optional<base::CancellationToken> token) { busy_->token = std::move(token); }

bool Connection::autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

bool Connection::file_has_moved() const {
  int moved = 0;
  if (sqlite3_file_control(db_, "main", SQLITE_FCNTL_HAS_MOVED, &moved) != SQLITE_OK) return false;
  return moved != 0;
}

base::Result<void> Connection::keep_wal_file() {
  int keep = 1;
  if (const int rc = sqlite3_file_control(db_, "main", SQLITE_FCNTL_PERSIST_WAL, &keep); rc != SQLITE_OK)
    return std::unexpected(error(rc));
  // Every commit already synced its frames, so the checkpoint the last close
  // would run adds nothing to what survives a crash: it copies pages and
  // syncs both files once more while the program waits to exit. The frames
  // stay in the log for the next open to index, and the commit that takes the
  // log past the automatic checkpoint's threshold copies them over.
  int skipped = 0;
  if (const int rc = sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, &skipped); rc != SQLITE_OK)
    return std::unexpected(error(rc));
  return {};
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(db_); }

base::Result<std::int64_t> Connection::data_version() {
  auto cached = NUVEX_TRY(prepare_cached("PRAGMA data_version"));
  auto& pragma = *cached;
  if (!NUVEX_TRY(pragma.step())) return base::fail("PRAGMA data_version returned no row");
  const std::int64_t version = pragma.column_int64(0);
  NUVEX_TRY(pragma.reset());
  return version;
}

base::Result<Connection::DeferredSync> Connection::defer_sync() {
  if (!autocommit()) return base::fail("the commit level cannot change inside a transaction");
  auto mode = NUVEX_TRY(prepare_cached("PRAGMA journal_mode"));
  if (!NUVEX_TRY(mode->step())) return base::fail("PRAGMA journal_mode returned no row");
  const bool wal = mode->column_text(0) == "wal";
  NUVEX_TRY(mode->reset());
  if (!wal) return DeferredSync(nullptr, 0);
  auto level = NUVEX_TRY(prepare_cached("PRAGMA synchronous"));
  if (!NUVEX_TRY(level->step())) return base::fail("PRAGMA synchronous returned no row");
  const std::int64_t found = level->column_int64(0);
  NUVEX_TRY(level->reset());
  // NORMAL is 1: a lower level (OFF) is kept as it is.
  if (found <= 1) return DeferredSync(nullptr, 0);
  NUVEX_TRY(exec("PRAGMA synchronous = NORMAL"));
  return DeferredSync(this, found);
}

Connection::DeferredSync::~DeferredSync() {
  if (!conn_) return;
  if (!conn_->autocommit()) (void)conn_->exec("ROLLBACK");
  if (auto put_back = conn_->exec(fmt::format("PRAGMA synchronous = {}", level_)); !put_back) {
    base::log::error("Could not put back a connection's commit level", {{"error", put_back.error().message()}});
  }
}

}  // namespace nuvex::sqlite
