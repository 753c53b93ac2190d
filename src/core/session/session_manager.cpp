#include "core/session/session_manager.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>

#include "base/json.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "core/otel/posthog.hpp"
#include "core/session/row.hpp"
#include "core/session/schema.hpp"
#include "core/session/store_ops.hpp"
#include "store/config/paths.hpp"

namespace nuvex::session {

namespace {

constexpr std::string_view kSelectSessionById =
    "SELECT id, working_dir, name, description, user_set_name, session_type, created_at, updated_at, extension_data,\n"
    "       total_tokens, input_tokens, output_tokens,\n"
    "       cache_read_tokens, cache_write_tokens,\n"
    "       accumulated_total_tokens, accumulated_input_tokens, accumulated_output_tokens,\n"
    "       accumulated_cache_read_tokens, accumulated_cache_write_tokens,\n"
    "       accumulated_cost,\n"
    "       schedule_id, recipe_json, user_recipe_values_json,\n"
    "       provider_name, model_config_json, nuvex_mode,\n"
    "       archived_at, project_id, parent_session_id\n"
    "FROM sessions\n"
    "WHERE id = ?";

constexpr std::string_view kInsertSession =
    "INSERT INTO sessions (id, name, user_set_name, session_type, working_dir, extension_data, nuvex_mode)\n"
    "VALUES (\n"
    "    ? || '_' || CAST(COALESCE((\n"
    "        SELECT MAX(CAST(SUBSTR(id, 10) AS INTEGER))\n"
    "        FROM sessions\n"
    "        WHERE id LIKE ? || '_%'\n"
    "    ), 0) + 1 AS TEXT),\n"
    "    ?,\n"
    "    FALSE,\n"
    "    ?,\n"
    "    ?,\n"
    "    '{}',\n"
    "    ?\n"
    ")\n"
    "RETURNING *";

constexpr std::string_view kSchemaVersionExists =
    "SELECT EXISTS (SELECT name FROM sqlite_master WHERE type='table' AND name='schema_version')";

base::Error not_found() { return base::Error("Session not found"); }

std::string day_prefix() {
  auto today = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  std::chrono::year_month_day date{today};
  return fmt::format("{:04}{:02}{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

base::Error system_error(std::string_view what, const std::error_code& ec) {
  return base::Error(fmt::format("{}: {}", what, ec.message()));
}

}  // namespace

// --- Shared SQL pieces --------------------------------------------------------

std::string user_visible_message_sql(std::string_view column) {
  // json_extract fails the whole statement on text that is not JSON; one
  // damaged row must not break every listing, so it counts as visible.
  return fmt::format("COALESCE(CASE WHEN json_valid({0}) THEN json_extract({0}, '$.userVisible') END, 1) != 0", column);
}

namespace {
// Stored values above it are milliseconds.
constexpr std::string_view kMillisecondsAbove = "10000000000";
}  // namespace

std::string normalized_message_timestamp_sql(std::string_view column) {
  return fmt::format("CASE WHEN {0} > {1} THEN {0} / 1000 ELSE {0} END", column, kMillisecondsAbove);
}

const std::string& newest_message_timestamp_sql() {
  static const std::string sql = "SELECT MAX(created_timestamp) FROM messages WHERE session_id = ?1";
  return sql;
}

std::optional<TimePoint> message_timestamp_to_datetime(std::int64_t value) {
  const std::int64_t seconds = message_timestamp_seconds(value);
  constexpr std::int64_t kLimit = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (seconds > kLimit || seconds < -kLimit) return std::nullopt;
  return TimePoint(std::chrono::seconds(seconds));
}

// --- Connection-level operations ---------------------------------------------

namespace detail {

namespace {

// Runs the insert and hands its returned row to `read`.
template <class Read>
auto run_insert_session(sqlite::Connection& conn, const std::filesystem::path& working_dir, std::string_view name,
                        SessionType type, NuvexMode mode, Read read) -> decltype(read(std::declval<sqlite::Statement&>())) {
  const std::string prefix = day_prefix();
  auto cached_insert = NUVEX_TRY(conn.prepare_cached(kInsertSession));
  auto& insert = *cached_insert;
  NUVEX_TRY(insert.bind_text(1, prefix));
  NUVEX_TRY(insert.bind_text(2, prefix));
  NUVEX_TRY(insert.bind_text(3, name));
  NUVEX_TRY(insert.bind_text(4, to_string(type)));
  NUVEX_TRY(insert.bind_text(5, path_text(working_dir)));
  NUVEX_TRY(insert.bind_text(6, conversation::to_string(mode)));
  if (!NUVEX_TRY(insert.step()))
    return std::unexpected(base::Error("no rows returned by a query that expected to return at least one row"));
  auto read_back = NUVEX_TRY(read(insert));
  // Finish the statement so the insert is complete before the caller commits.
  while (NUVEX_TRY(insert.step())) {}
  return read_back;
}

}  // namespace

base::Result<Session> insert_new_session(sqlite::Connection& conn, const std::filesystem::path& working_dir,
                                         std::string_view name, SessionType type, NuvexMode mode) {
  return run_insert_session(conn, working_dir, name, type, mode,
                            [](sqlite::Statement& row) { return read_session_row(row); });
}

base::Result<std::string> insert_new_session_id(sqlite::Connection& conn, const std::filesystem::path& working_dir,
                                                std::string_view name, SessionType type, NuvexMode mode) {
  return run_insert_session(conn, working_dir, name, type, mode,
                            [](sqlite::Statement& row) { return column_text(row, "id"); });
}

base::Result<std::optional<conversation::Message>> message_from_row(std::string_view role,
                                                                    std::string_view content_json, std::int64_t created,
                                                                    std::optional<std::string_view> metadata_json,
                                                                    std::optional<std::string> message_id) {
  conversation::Message message;
  if (role == "user") {
    message.role = conversation::Role::User;
  } else if (role == "assistant") {
    message.role = conversation::Role::Assistant;
  } else {
    return std::nullopt;
  }
  message.content = NUVEX_TRY(base::read_json_text<std::vector<conversation::MessageContentBlock>>(content_json));
  message.created = created;
  if (metadata_json) {
    if (auto parsed = base::read_json_text<conversation::MessageMetadata>(*metadata_json)) {
      message.metadata = std::move(*parsed);
    }
  }
  message.id = std::move(message_id);
  return message;
}

base::Result<Session> load_session(sqlite::Connection& conn, std::string_view id, bool include_messages,
                                   bool message_stats, std::optional<CachedConversation>* rows_read) {
  // Cached: a turn reads its session row several times.
  auto cached_select = NUVEX_TRY(conn.prepare_cached(kSelectSessionById));
  auto& select = *cached_select;
  NUVEX_TRY(select.bind_text(1, id));
  if (!NUVEX_TRY(select.step())) return std::unexpected(not_found());
  Session session = NUVEX_TRY(read_session_row(select));

  if (include_messages) {
    auto cached_rows = NUVEX_TRY(
        conn.prepare_cached("SELECT id, role, content_json, created_timestamp, metadata_json, message_id FROM messages "
                            "WHERE session_id = ? ORDER BY created_timestamp, id"));
    auto& rows = *cached_rows;
    NUVEX_TRY(rows.bind_text(1, id));
    conversation::Conversation conversation;
    std::uint64_t visible = 0;
    std::optional<TimePoint> latest;
    MessageRowsStamp stamp;
    std::int64_t newest_created = 0;
    std::size_t bytes = 0;
    bool skipped_damaged = false;
    while (NUVEX_TRY(rows.step())) {
      ++stamp.rows;
      stamp.newest_row = std::max(stamp.newest_row, rows.column_int64(0));
      auto role_text = NUVEX_TRY(column_text(rows, "role"));
      auto content_text = NUVEX_TRY(column_text(rows, "content_json"));
      const std::int64_t created = NUVEX_TRY(column_int64(rows, "created_timestamp"));
      newest_created = stamp.rows == 1 ? created : std::max(newest_created, created);
      auto metadata = NUVEX_TRY(column_optional_text(rows, "metadata_json"));
      auto message_id = NUVEX_TRY(column_optional_text(rows, "message_id"));
      bytes += content_text.size() + (metadata ? metadata->size() : 0);
      auto read = message_from_row(role_text, content_text, created,
                                   metadata ? std::optional<std::string_view>(*metadata) : std::nullopt, message_id);
      if (!read) {
        // A damaged row must not make the whole session impossible to open.
        base::log::warn("Skipping a stored message whose content cannot be read",
                        {{"session_id", id},
                         {"message_id", message_id.value_or("")},
                         {"row_id", std::to_string(rows.column_int64(0))},
                         {"error", read.error().message()}});
        skipped_damaged = true;
        continue;
      }
      if (!*read) continue;
      conversation::Message& message = **read;
      if (message.metadata.user_visible) ++visible;
      if (auto at = message_timestamp_to_datetime(message.created); at && (!latest || *at > *latest)) latest = at;
      conversation.push(std::move(message));
    }
    session.message_count = visible;
    session.last_message_at = latest;
    // Shared: the cache and every load of it hold one list.
    session.conversation = conversation::Conversation::shared(std::move(conversation).into_messages());
    // A session with damaged rows is read afresh each time, warning each time.
    if (rows_read && !skipped_damaged)
      rows_read->emplace(CachedConversation{stamp, *session.conversation, visible, latest, newest_created, bytes});
    return session;
  }
  if (!message_stats) return session;

  static const std::string kMessageStats =
      fmt::format("SELECT COUNT(*) FILTER (WHERE {}), MAX({}) FROM messages WHERE session_id = ?",
                  user_visible_message_sql("metadata_json"), normalized_message_timestamp_sql("created_timestamp"));
  auto cached_stats = NUVEX_TRY(conn.prepare_cached(kMessageStats));
  auto& stats = *cached_stats;
  NUVEX_TRY(stats.bind_text(1, id));
  if (!NUVEX_TRY(stats.step()))
    return std::unexpected(base::Error("no rows returned by a query that expected to return at least one row"));
  session.message_count = static_cast<std::uint64_t>(std::max<std::int64_t>(0, stats.column_int64(0)));
  if (!stats.column_is_null(1)) session.last_message_at = message_timestamp_to_datetime(stats.column_int64(1));
  return session;
}

base::Result<MessageRowsStamp> message_rows_stamp(sqlite::Connection& conn, std::string_view session_id) {
  auto cached =
      NUVEX_TRY(conn.prepare_cached("SELECT COUNT(*), COALESCE(MAX(id), 0) FROM messages WHERE session_id = ?"));
  auto& stamp = *cached;
  NUVEX_TRY(stamp.bind_text(1, session_id));
  if (!NUVEX_TRY(stamp.step())) return MessageRowsStamp{};
  return MessageRowsStamp{stamp.column_int64(0), stamp.column_int64(1)};
}

base::Result<RowsVouch> rows_vouch(sqlite::Connection& conn) {
  return RowsVouch{conn.id(), NUVEX_TRY(conn.data_version()), conn.total_changes()};
}

base::Result<std::optional<MessageRowsStamp>> vouched_stamp_in_transaction(sqlite::Connection& conn,
                                                                           ConversationCache& cache,
                                                                           std::string_view session_id) {
  return cache.vouched_stamp(session_id, NUVEX_TRY(rows_vouch(conn)));
}

base::Result<ChangedMessage> read_changed_message(sqlite::Connection& conn, std::string_view session_id,
                                                  std::string_view message_id,
                                                  std::optional<MessageRowsStamp> unchanged) {
  // Inside the write transaction, after its changes: nobody else can commit
  // before it does.
  ChangedMessage change{unchanged ? *unchanged : NUVEX_TRY(message_rows_stamp(conn, session_id)), std::nullopt,
                        NUVEX_TRY(rows_vouch(conn))};
  // "+session_id": through the message id's index, not a walk over every
  // row of the session.
  auto cached = NUVEX_TRY(
      conn.prepare_cached("SELECT role, content_json, created_timestamp, metadata_json, message_id FROM messages "
                          "WHERE +session_id = ? AND message_id = ?"));
  auto& rows = *cached;
  NUVEX_TRY(rows.bind_text(1, session_id));
  NUVEX_TRY(rows.bind_text(2, message_id));
  std::optional<conversation::Message> read;
  if (NUVEX_TRY(rows.step())) {
    auto role = NUVEX_TRY(column_text(rows, "role"));
    auto content = NUVEX_TRY(column_text(rows, "content_json"));
    const std::int64_t created = NUVEX_TRY(column_int64(rows, "created_timestamp"));
    auto metadata = NUVEX_TRY(column_optional_text(rows, "metadata_json"));
    auto id = NUVEX_TRY(column_optional_text(rows, "message_id"));
    if (auto message = message_from_row(role, content, created,
                                        metadata ? std::optional<std::string_view>(*metadata) : std::nullopt, id))
      read = std::move(*message);
    if (NUVEX_TRY(rows.step())) read.reset();
  }
  NUVEX_TRY(rows.reset());
  change.message = std::move(read);
  return change;
}

std::string storage_message_id(const conversation::Message& message, std::string_view session_id) {
  if (message.id) return *message.id;
  return fmt::format("msg_{}_{}", session_id, base::uuid_v4());
}

}  // namespace detail

// --- Storage -----------------------------------------------------------------

SessionStorage::SessionStorage(std::filesystem::path session_dir)
    : session_dir_(std::move(session_dir)),
      pool_(sqlite::ConnectOptions{.path = database_path()}, sqlite::PoolOptions{}),
      action_required_manager_(std::make_shared<action_required::ActionRequiredManager>()),
      log_flusher_(database_path()) {}

base::Result<std::shared_ptr<SessionStorage>> SessionStorage::create(std::filesystem::path data_dir) {
  auto session_dir = std::move(data_dir) / "sessions";
  std::error_code ec;
  std::filesystem::create_directories(session_dir, ec);
  if (ec) return std::unexpected(system_error("Failed to create session database directory", ec));
  // Sessions hold whole conversations: keep the folder to its owner, also
  // when an earlier version created it with wider rights.
  std::filesystem::permissions(session_dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace,
                               ec);
  if (ec) return std::unexpected(system_error("Failed to secure session database directory", ec));
  return std::shared_ptr<SessionStorage>(new SessionStorage(std::move(session_dir)));
}

base::Result<sqlite::Pool> SessionStorage::pool(const base::CancellationToken& token) {
  if (initialized_.load(std::memory_order_acquire)) return pool_;
  std::unique_lock lock(open_mutex_);
  // A first open can wait a long time (on another process's lock, on a long
  // migration); whoever waits behind it must be free to give up.
  auto waited = base::cancellable_wait(lock, opened_, token, std::nullopt, [&] { return !opening_; });
  if (!waited) return std::unexpected(base::cancelled_error("waiting for the session database to open was cancelled"));
  if (initialized_.load(std::memory_order_acquire)) return pool_;
  opening_ = true;
  lock.unlock();
  auto opened = first_open(token);
  lock.lock();
  opening_ = false;
  if (opened) initialized_.store(true, std::memory_order_release);
  // On failure the next waiter tries the open itself.
  opened_.notify_all();
  if (!opened) return std::unexpected(std::move(opened).error());
  return pool_;
}

base::Result<void> SessionStorage::first_open(const base::CancellationToken& token) {
  {
    auto conn = NUVEX_TRY(pool_.acquire(token));
    bool has_version_table = false;
    if (auto exists = conn->prepare(kSchemaVersionExists)) {
      if (auto row = exists->step(); row && *row) has_version_table = exists->column_int64(0) != 0;
    }
    if (!has_version_table) {
      NUVEX_TRY(create_schema(*conn));
      // The import runs only here, when the file is new, so once the schema
      // is in nothing may keep it from starting: it runs on the connection
      // that made the schema, with no further acquire that a cancel could
      // refuse. A cancel ends only its lock waits, failing those sessions as
      // a busy timeout would.
      import_legacy(*conn, session_dir_);
      return {};
    }
  }
  return run_migrations(token);
}

base::Result<Session> SessionStorage::create_session(const std::filesystem::path& working_dir, std::string_view name,
                                                     SessionType type, NuvexMode mode,
                                                     const base::CancellationToken& token) {
  auto pool = NUVEX_TRY(this->pool(token));
  auto conn = NUVEX_TRY(pool.acquire_writer(token));
  auto tx = NUVEX_TRY(conn->begin(sqlite::BeginKind::Immediate));
  auto session = NUVEX_TRY(detail::insert_new_session(*conn, working_dir, name, type, mode));
  NUVEX_TRY(tx.commit());
  otel::posthog::emit_session_started();
  return session;
}

struct SessionStorage::QueuedCreation {
  enum class State { Queued, Taken, Done };

  std::filesystem::path working_dir;
  std::string name;
  SessionType type;
  NuvexMode mode;
  SessionUpdateBuilder fields;
  State state = State::Queued;
  std::optional<base::Result<Session>> result{};
};

// Stores each creation of `batch` in one immediate transaction on `conn`,
// each inside a savepoint: a creation that fails is rolled back alone and
// its error is its own result. The others are committed together; a
// failure of the transaction itself (begin, a savepoint, the commit) is the
// result of every creation it takes with it, and leaves none of them stored.
void SessionStorage::store_creations(sqlite::Connection& conn, std::vector<std::shared_ptr<QueuedCreation>>& batch) {
  // Everything that needs no row is done before the write lock is taken:
  // every other writer of the file waits while it is held.
  std::vector<std::optional<detail::PendingUpdate>> pending(batch.size());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto prepared = detail::prepare_update_returning(conn, batch[i]->fields);
    if (!prepared) batch[i]->result = std::unexpected(std::move(prepared).error());
    else pending[i] = std::move(*prepared);
  }
  std::vector<std::optional<Session>> made(batch.size());
  auto fail_rest = [&](const base::Error& error) {
    for (auto& creation : batch) {
      if (!creation->result) creation->result = std::unexpected(error);
    }
  };
  auto tx = conn.begin(sqlite::BeginKind::Immediate);
  if (!tx) return fail_rest(tx.error());
  bool stored_any = false;
  for (std::size_t i = 0; i < batch.size(); ++i) {
    auto& creation = *batch[i];
    if (creation.result) continue;
    if (auto opened = conn.exec("SAVEPOINT create_session"); !opened) return fail_rest(opened.error());
    auto one = [&]() -> base::Result<Session> {
      if (!pending[i]) return detail::insert_new_session(conn, creation.working_dir, creation.name, creation.type,
                                                         creation.mode);
      const std::string id =
          NUVEX_TRY(detail::insert_new_session_id(conn, creation.working_dir, creation.name, creation.type, creation.mode));
      auto updated = NUVEX_TRY(detail::run_update_returning(*pending[i], id));
      if (!updated) return base::fail("Session not found after its insert: " + id);
      return std::move(*updated);
    }();
    if (!one) {
      const base::Error error = std::move(one).error();
      creation.result = std::unexpected(error);
      auto undone = conn.exec("ROLLBACK TO create_session");
      if (undone) undone = conn.exec("RELEASE create_session");
      // Some failures end the whole transaction; what it held is lost for
      // the same reason.
      if (!undone || conn.autocommit()) return fail_rest(error);
      continue;
    }
    if (auto released = conn.exec("RELEASE create_session"); !released) return fail_rest(released.error());
    made[i] = std::move(*one);
    stored_any = true;
  }
  if (!stored_any) return;  // the transaction rolls back
  if (auto committed = tx->commit(); !committed) return fail_rest(committed.error());
  for (std::size_t i = 0; i < batch.size(); ++i) {
    if (!made[i]) continue;
    batch[i]->result = std::move(*made[i]);
    otel::posthog::emit_session_started();
  }
}

base::Result<Session> SessionStorage::create_session(const std::filesystem::path& working_dir, std::string_view name,
                                                     SessionType type, NuvexMode mode, const InitialFields& initial,
                                                     const base::CancellationToken& token) {
  auto pool = NUVEX_TRY(this->pool(token));
  using State = QueuedCreation::State;
  auto request = std::make_shared<QueuedCreation>(QueuedCreation{
      .working_dir = working_dir,
      .name = std::string(name),
      .type = type,
      .mode = mode,
      .fields = initial(SessionUpdateBuilder(nullptr, std::string())),
  });
  {
    std::lock_guard lock(creations_mutex_);
    queued_creations_.push_back(request);
  }
  auto conn = pool.acquire_writer(token);
  std::unique_lock lock(creations_mutex_);
  if (!conn && request->state == State::Queued) {
    // Nobody took it up: nothing of it is stored.
    std::erase(queued_creations_, request);
    return std::unexpected(std::move(conn).error());
  }
  if (conn && request->state == State::Queued) {
    std::vector<std::shared_ptr<QueuedCreation>> batch(queued_creations_.begin(), queued_creations_.end());
    queued_creations_.clear();
    for (auto& creation : batch) creation->state = State::Taken;
    lock.unlock();
    // The batch holds other callers' creations: this caller's token must not
    // end them half way.
    auto& writer = *conn;
    writer->set_cancel_token(std::nullopt);
    // The other callers wait for the batch with no deadline: whatever ends
    // it, an exception included, must give each its answer.
    struct Settle {
      SessionStorage& storage;
      std::vector<std::shared_ptr<QueuedCreation>>& batch;
      ~Settle() {
        std::lock_guard settled(storage.creations_mutex_);
        for (auto& creation : batch) {
          if (!creation->result) creation->result = std::unexpected(base::Error("Session creation was abandoned"));
          creation->state = State::Done;
        }
        storage.creations_done_.notify_all();
      }
    } settle{*this, batch};
    store_creations(*writer, batch);
  }
  if (!lock.owns_lock()) lock.lock();
  // Taken up by another caller, who answers for it: its outcome is this
  // caller's, even when this caller's own wait failed.
  creations_done_.wait(lock, [&] { return request->state == State::Done; });
  return std::move(*request->result);
}

base::Result<Session> SessionStorage::get_session(std::string_view id, bool include_messages,
                                                  const base::CancellationToken& token) {
  auto pool = NUVEX_TRY(this->pool(token));
  auto conn = NUVEX_TRY(pool.acquire(token));
  if (!include_messages) return detail::load_session(*conn, id, false);
  // Read before the rows: a commit landing after it changes the version the
  // next read sees, so what is vouched for here is never newer than it.
  const RowsVouch seen = NUVEX_TRY(detail::rows_vouch(*conn));
  if (conversation_cache_.contains(id)) {
    Session session = NUVEX_TRY(detail::load_session(*conn, id, false, false));
    // Counting the rows scans them all; while nobody has committed since
    // this connection last vouched for the entry, it is skipped.
    auto kept = conversation_cache_.find_vouched(id, seen);
    if (!kept) kept = conversation_cache_.find(id, NUVEX_TRY(detail::message_rows_stamp(*conn, id)), seen);
    if (kept) {
      session.conversation = std::move(kept->conversation);
      session.message_count = kept->visible_count;
      session.last_message_at = kept->last_message_at;
      return session;
    }
  }
  const auto generation = conversation_cache_.generation();
  std::optional<CachedConversation> rows_read;
  auto session = NUVEX_TRY(detail::load_session(*conn, id, true, true, &rows_read));
  if (rows_read) conversation_cache_.store(id, std::move(*rows_read), generation, seen);
  return session;
}

base::Result<Session> SessionStorage::get_session_record(std::string_view id, const base::CancellationToken& token) {
  auto pool = NUVEX_TRY(this->pool(token));
  auto conn = NUVEX_TRY(pool.acquire(token));
  return detail::load_session(*conn, id, false, false);
}

// --- Update builder --------------------------------------------------------------

SessionUpdateBuilder::SessionUpdateBuilder(std::shared_ptr<SessionStorage> storage, std::string session_id)
    : storage_(std::move(storage)), session_id_(std::move(session_id)) {}

// --- Manager -----------------------------------------------------------------

base::Result<SessionManager> SessionManager::create(std::filesystem::path data_dir) {
  return SessionManager(NUVEX_TRY(SessionStorage::create(std::move(data_dir))));
}

base::Result<SessionManager> SessionManager::instance() {
  static const base::Result<std::shared_ptr<SessionStorage>> storage =
      SessionStorage::create(config::Paths::get_dir(config::DirKind::Data));
  if (!storage) return std::unexpected(storage.error());
  return SessionManager(*storage);
}

SessionUpdateBuilder SessionManager::update(std::string_view session_id) const {
  return SessionUpdateBuilder(storage_, std::string(session_id));
}

base::Result<Session> SessionManager::create_session(const std::filesystem::path& working_dir, std::string_view name,
                                                     SessionType type, NuvexMode mode,
                                                     const base::CancellationToken& token) const {
  return storage_->create_session(working_dir, name, type, mode, token);
}

base::Result<Session> SessionManager::create_session(const std::filesystem::path& working_dir, std::string_view name,
                                                     SessionType type, NuvexMode mode, const InitialFields& initial,
                                                     const base::CancellationToken& token) const {
  return storage_->create_session(working_dir, name, type, mode, initial, token);
}

base::Result<Session> SessionManager::get_session(std::string_view id, bool include_messages,
                                                  const base::CancellationToken& token) const {
  return storage_->get_session(id, include_messages, token);
}

base::Result<Session> SessionManager::get_session_record(std::string_view id,
                                                         const base::CancellationToken& token) const {
  return storage_->get_session_record(id, token);
}

base::Result<ChatRecallResults> SessionStorage::search_chat_history(const ChatHistoryQuery& query,
                                                                    const base::CancellationToken& token) {
  return ChatHistorySearch(NUVEX_TRY(pool(token)), query).execute(token);
}

base::Result<ChatRecallResults> SessionManager::search_chat_history(const ChatHistoryQuery& query,
                                                                    const base::CancellationToken& token) const {
  return storage_->search_chat_history(query, token);
}

base::Result<void> SessionUpdateBuilder::apply(const base::CancellationToken& token) && {
  return storage_->apply_update(*this, token);
}

base::Result<void> SessionStorage::apply_update(const SessionUpdateBuilder& builder,
                                                const base::CancellationToken& token) {
  if (!detail::writes_anything(builder)) return {};
  auto pool = NUVEX_TRY(this->pool(token));
  auto conn = NUVEX_TRY(pool.acquire_writer(token));
  auto tx = NUVEX_TRY(conn->begin(sqlite::BeginKind::Immediate));
  if (NUVEX_TRY(detail::run_update(*conn, builder)) == 0) {
    // Nothing was written; the transaction rolls back as it goes.
    return std::unexpected(base::Error(fmt::format("Session not found: {}", builder.session_id())));
  }
  return tx.commit();
}

base::Result<SessionNameUpdate> SessionManager::system_generated_name_update(
    std::string_view session_id, std::string_view name, const base::CancellationToken& token) const {
  NUVEX_TRY(update(session_id).system_generated_name(name).apply(token));
  const Session session = NUVEX_TRY(get_session(session_id, false, token));
  return SessionNameUpdate{.session_id = std::string(session_id),
                           .name = std::string(name),
                           .message_count = session.message_count,
                           .updated_at = session.updated_at,
                           .user_set_name = session.user_set_name};
}

}  // namespace nuvex::session
