#pragma once

// The session store: one SQLite file of sessions, their messages and the
// usage ledger, shared through a connection pool. `SessionManager` is the
// facade every reader and writer holds; code that runs its own SQL reaches
// the pool through `storage()->pool(token)`.
//
// Every operation that reads or writes takes the caller's token last. It
// governs all the operation waits for: the first open of the database, a
// pooled connection, another connection's lock. Cancelling it fails the
// operation with `base::Cancelled` (a write's transaction rolls back); a token
// already cancelled fails it before the database is touched.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "core/action_required/action_required_manager.hpp"
#include "core/session/chat_history_search.hpp"
#include "core/session/conversation_cache.hpp"
#include "core/session/ledger_sums.hpp"
#include "core/session/extension_data.hpp"
#include "core/session/session.hpp"
#include "core/session/session_update.hpp"
#include "provider_types/conversation/message.hpp"
#include "provider_types/conversation/permission.hpp"
#include "provider_types/conversation/usage.hpp"
#include "provider_types/model_config.hpp"
#include "store/sqlite/log_flusher.hpp"
#include "store/sqlite/pool.hpp"

namespace nuvex::session {

using conversation::NuvexMode;

struct TurnLeaseChange;  // turn_lease.hpp

// --- SQL pieces shared by every query over `messages` -----------------------

// "COALESCE(json_extract(<column>, '$.userVisible'), 1) != 0". Metadata that
// is not valid JSON counts as visible instead of failing the statement.
std::string user_visible_message_sql(std::string_view column);
// A stored message time in seconds, whether it was written in seconds or in
// milliseconds (anything above 10000000000).
std::string normalized_message_timestamp_sql(std::string_view column);
// A query for the largest `created_timestamp` of session ?1's messages as
// stored (NULL without any), one seek of the (session, time) index.
const std::string& newest_message_timestamp_sql();
// (`message_timestamp_seconds` in session.hpp is the same for one value.)
// The same normalisation in C++; nullopt when no date-time represents it.
std::optional<TimePoint> message_timestamp_to_datetime(std::int64_t value);

// --- Records ------------------------------------------------------------------

struct SessionPageCursor {
  std::string session_id;
  TimePoint sort_at{};  // whole seconds
  bool operator==(const SessionPageCursor&) const = default;
};

struct SessionPage {
  std::vector<Session> sessions;  // newest first
  // Present exactly when more sessions follow.
  std::optional<SessionPageCursor> next_cursor;
};

struct SessionListQuery {
  std::optional<std::uint64_t> limit{};
  // Absent: every type. Present and empty: nothing.
  std::optional<std::vector<SessionType>> session_types{};
  std::optional<std::filesystem::path> working_dir{};
  std::optional<std::string> keyword{};
  bool only_sessions_with_messages = false;
  std::optional<SessionPageCursor> cursor{};
};

struct SessionPageQuery {
  std::optional<SessionPageCursor> cursor{};
  std::uint64_t page_size = 0;
  std::optional<std::vector<SessionType>> session_types{};
  std::optional<std::string> working_dir{};
  std::optional<std::string> keyword{};
  bool only_sessions_with_messages = false;
  bool include_last_message_snippet = false;
};

struct SessionUsageTotals {
  std::int32_t input_tokens = 0;
  std::int32_t output_tokens = 0;
  std::int32_t total_tokens = 0;
  std::int32_t cache_read_tokens = 0;
  std::int32_t cache_write_tokens = 0;
  // Absent when no session of the tree had any cost information.
  std::optional<double> total_cost;
  bool operator==(const SessionUsageTotals&) const = default;
};

struct SessionWithUsageTotals {
  Session session;
  std::optional<SessionUsageTotals> usage_totals;
};

struct SessionNameUpdate {
  std::string session_id;
  std::string name;
  std::uint64_t message_count = 0;
  TimePoint updated_at{};
  bool user_set_name = false;
};

// One model call's usage, as `SessionManager::record_usage_metrics` books it.
struct UsageBooking {
  std::optional<std::string> schedule_id;
  conversation::Usage current;
  std::optional<std::string> model;
  conversation::MessageUsage call;
};

// `meta` merged into the `_meta` of the stored tool request with that id,
// as `SessionManager::update_tool_request_meta` merges it.
struct ToolRequestMetaWrite {
  std::string tool_request_id;
  Json meta;
  // The stored message holding the request, when the caller knows it; else
  // it is looked for as `update_tool_request_meta` looks for it.
  std::optional<std::string> message_id;
};

// One write of `SessionManager::write_each`: a message to store, a model
// call's usage to book, a tool request's meta to merge, or a turn's lease to
// take or give back (exactly one is set). Each points at what the caller
// keeps.
struct SessionWrite {
  const conversation::Message* message = nullptr;
  const UsageBooking* usage = nullptr;
  const ToolRequestMetaWrite* tool_request_meta = nullptr;
  const TurnLeaseChange* lease = nullptr;
};

// Whether a write's commit waits for the disk. `with_next_write` leaves it to
// the next commit of the file that waits (SQLite's write-ahead log keeps
// commits in order): a crash of the process loses nothing, a power loss at
// most this commit and the ones after it up to that next one, never a part
// of one. For writes the next one makes durable soon and that a turn can do
// again, such as a tool call's approval mark before its response. `soon`
// does not wait either, but has the log flushed on the task pool at once, so
// the commit is durable about one flush later while the caller goes on: for
// a write that must not wait for the next one, such as a turn's user message
// stored on its own before the turn's model call.
enum class CommitWait { disk, with_next_write, soon };

// Sets fields of a session that is being created. Called before its row
// exists, so the builder it is handed carries no session id.
using InitialFields = std::function<SessionUpdateBuilder(SessionUpdateBuilder)>;

// A session file from elsewhere names extensions of another machine: the
// ones that are not this program's own and not configured here (in the
// settings or by an enabled plugin) are held back, never started, before
// the record is stored (see hold_back_foreign_extensions). Returns them.
std::vector<config::ExtensionConfig> hold_back_imported_extensions(Session& record);

class SessionStorage {
 public:
  // Creates the sessions folder below `data_dir` (owner-only) without
  // opening the database.
  static base::Result<std::shared_ptr<SessionStorage>> create(std::filesystem::path data_dir);

  SessionStorage(const SessionStorage&) = delete;
  SessionStorage& operator=(const SessionStorage&) = delete;

  const std::filesystem::path& session_dir() const { return session_dir_; }
  std::filesystem::path database_path() const { return session_dir_ / "sessions.db"; }
  const std::shared_ptr<action_required::ActionRequiredManager>& action_required_manager() const {
    return action_required_manager_;
  }
  // The conversations `get_session` keeps between reads; every writer of
  // messages keeps it current (see conversation_cache.hpp).
  ConversationCache& conversation_cache() { return conversation_cache_; }
  // The sessions' usage-ledger sums the bookings and totals reads keep (see
  // ledger_sums.hpp).
  LedgerSumsCache& ledger_sums_cache() { return ledger_sums_cache_; }
  // Flushes the database's log for the writes made with `CommitWait::soon`.
  sqlite::LogFlusher& log_flusher() { return log_flusher_; }

  // The pool, opening the database first when this is its first use: a new
  // file gets the whole schema and the legacy session files, an older one is
  // migrated. A failed or cancelled first open is retried by the next call.
  base::Result<sqlite::Pool> pool(const base::CancellationToken& token);

  // Brings a file with a version table to the current version in one
  // transaction; a failure leaves it as it was.
  base::Result<void> run_migrations(const base::CancellationToken& token);
  static base::Result<std::int32_t> get_schema_version(sqlite::Connection& conn);
  static base::Result<void> apply_migration(sqlite::Connection& conn, std::int32_t version);
  // Copies the legacy JSON-lines session files of `session_dir` into the
  // database through `conn`, whose token ends its lock waits. Problems are
  // logged and counted; it never fails.
  static void import_legacy(sqlite::Connection& conn, const std::filesystem::path& session_dir);

  base::Result<Session> create_session(const std::filesystem::path& working_dir, std::string_view name,
                                       SessionType type, NuvexMode mode, const base::CancellationToken& token);
  base::Result<Session> create_session(const std::filesystem::path& working_dir, std::string_view name,
                                       SessionType type, NuvexMode mode, const InitialFields& initial,
                                       const base::CancellationToken& token);
  base::Result<Session> get_session(std::string_view id, bool include_messages, const base::CancellationToken& token);
  base::Result<Session> get_session_record(std::string_view id, const base::CancellationToken& token);
  base::Result<void> apply_update(const SessionUpdateBuilder& builder, const base::CancellationToken& token);
  base::Result<Session> copy_session(std::string_view source_id, std::string_view name,
                                     const base::CancellationToken& token);
  // Stores an imported text (own session JSON or another agent's transcript,
  // see import_formats.hpp) as a new session under a new id, of `type` or
  // else the record's own type, and returns it read back with its messages.
  // The row, its fields and its messages go in one transaction: a failure
  // leaves no session behind. A text that is no session record fails with
  // the reader's error.
  base::Result<Session> import_session(std::string_view text, std::optional<SessionType> type,
                                       const base::CancellationToken& token);
  base::Result<void> replace_conversation(std::string_view session_id, const conversation::Conversation& conversation,
                                          const base::CancellationToken& token);
  // Sets (or, with none, clears) the project of a session a person works
  // in: types user, scheduled, gateway and acp. False when no such row
  // changed: no session of that id, or one of another type.
  base::Result<bool> update_project(std::string_view session_id, const std::optional<std::string>& project_id,
                                    const base::CancellationToken& token);
  static base::Result<void> replace_conversation_inner(sqlite::Pool& pool, std::string_view session_id,
                                                       const conversation::Conversation& conversation,
                                                       const base::CancellationToken& token);

  // Rewrites the metadata of the session's message `message_id` with
  // `change` in one immediate transaction, so no other writer changes it in
  // between. Metadata never written reads as the default. Fails with "Message
  // not found" when the session holds no such message, and with the reading
  // error when the stored metadata cannot be read; nothing is written then.
  base::Result<void> update_message_metadata(
      std::string_view session_id, std::string_view message_id,
      const std::function<conversation::MessageMetadata(conversation::MessageMetadata)>& change,
      const base::CancellationToken& token = {});

  // Cuts the session's conversation back to before its message
  // `message_id`: in one immediate transaction, the oldest stored row of that
  // id (by time, then row number) and every later one go, later meaning a
  // later time or the same time and a higher row number. Times are compared
  // as stored. Nothing is deleted when no row has that id.
  base::Result<void> truncate_conversation_from_message(std::string_view session_id, std::string_view message_id,
                                                        const base::CancellationToken& token = {});

  // See `SessionManager::update_extension_data`.
  base::Result<ExtensionData> update_extension_data(std::string_view session_id,
                                                    const std::function<base::Result<void>(ExtensionData&)>& change,
                                                    const base::CancellationToken& token = {});

  base::Result<std::vector<Session>> list_sessions_matching(const SessionListQuery& query,
                                                            const base::CancellationToken& token);
  base::Result<std::vector<Session>> list_sessions_by_types(std::span<const SessionType> types,
                                                            const base::CancellationToken& token);
  base::Result<SessionPage> list_sessions_paged(const SessionPageQuery& query, const base::CancellationToken& token);
  base::Result<ChatRecallResults> search_chat_history(const ChatHistoryQuery& query,
                                                      const base::CancellationToken& token);

 private:
  explicit SessionStorage(std::filesystem::path session_dir);
  base::Result<void> first_open(const base::CancellationToken& token);
  // With `kept`, also what the kept conversation is to be told.
  base::Result<std::optional<ChangedMessage>> rewrite_metadata(
      std::string_view session_id, std::string_view message_id,
      const std::function<conversation::MessageMetadata(conversation::MessageMetadata)>& change, bool kept,
      std::ptrdiff_t& bytes_delta, const base::CancellationToken& token);

  std::filesystem::path session_dir_;
  sqlite::Pool pool_;
  std::shared_ptr<action_required::ActionRequiredManager> action_required_manager_;
  ConversationCache conversation_cache_;
  LedgerSumsCache ledger_sums_cache_;
  sqlite::LogFlusher log_flusher_;
  // Guards `opening_`. One caller opens at a time; the others wait on
  // `opened_` (with their own tokens, so a cancel frees them while the opener
  // goes on) and then find the pool ready or open it themselves.
  // `initialized_` is read without the lock once it is set.
  std::mutex open_mutex_;
  std::condition_variable opened_;
  bool opening_ = false;
  std::atomic<bool> initialized_{false};

  // Creations with initial fields that wait for the write turn. Whoever gets
  // the turn stores every one queued by then in one transaction, so callers
  // arriving together share one synced commit; see `create_session`.
  struct QueuedCreation;
  std::mutex creations_mutex_;
  std::condition_variable creations_done_;
  std::deque<std::shared_ptr<QueuedCreation>> queued_creations_;
  static void store_creations(sqlite::Connection& conn, std::vector<std::shared_ptr<QueuedCreation>>& batch);
};

class SessionManager {
 public:
  // A manager over its own storage below `data_dir`.
  static base::Result<SessionManager> create(std::filesystem::path data_dir);
  // The process-wide manager over the data directory; every call shares one
  // storage. A failure to build that storage is returned by every call.
  static base::Result<SessionManager> instance();

  explicit SessionManager(std::shared_ptr<SessionStorage> storage) : storage_(std::move(storage)) {}

  const std::shared_ptr<SessionStorage>& storage() const { return storage_; }
  SessionUpdateBuilder update(std::string_view session_id) const;

  base::Result<Session> create_session(const std::filesystem::path& working_dir, std::string_view name,
                                       SessionType type, NuvexMode mode, const base::CancellationToken& token) const;
  // The same with `initial`'s fields set on the new row in the same
  // transaction, and the row returned as they left it: a session that starts
  // with its provider, model, extensions and name costs one commit, and is
  // never seen without them. Creations waiting for the write turn together
  // share that commit, each in a savepoint of its own: a refused one fails
  // alone and leaves no row, and a failed commit is every one's error. A
  // creation another caller has taken up ends as that caller stores it, even
  // when this caller's own wait was cancelled.
  base::Result<Session> create_session(const std::filesystem::path& working_dir, std::string_view name,
                                       SessionType type, NuvexMode mode, const InitialFields& initial,
                                       const base::CancellationToken& token) const;
  base::Result<Session> get_session(std::string_view id, bool include_messages,
                                    const base::CancellationToken& token) const;
  // The session without its messages and without `message_count` and
  // `last_message_at`, whose computation reads every message: for the reads
  // a turn makes on each model call, which need neither.
  base::Result<Session> get_session_record(std::string_view id, const base::CancellationToken& token) const;
  base::Result<Session> copy_session(std::string_view source_id, std::string_view name,
                                     const base::CancellationToken& token) const;

  // With `lease`, the turn's lease is taken or given back in the same
  // transaction, before the message: a take that another live turn refuses
  // ("session already has an active turn") stores nothing.
  base::Result<void> add_message(std::string_view session_id, const conversation::Message& message,
                                 const base::CancellationToken& token, CommitWait wait = CommitWait::disk,
                                 const TurnLeaseChange* lease = nullptr) const;
  // Stores `messages` in order, as `add_message` would one after another, in
  // one transaction: all of them or none.
  base::Result<void> add_messages(std::string_view session_id, std::span<const conversation::Message> messages,
                                  const base::CancellationToken& token, CommitWait wait = CommitWait::disk,
                                  const TurnLeaseChange* lease = nullptr) const;
  // Books `usage` in order, then stores `messages` in order, as
  // `record_usage_metrics` and `add_message` would one after another, in one
  // transaction: all of it or none.
  base::Result<void> record_usage_and_add_messages(std::string_view session_id, std::span<const UsageBooking> usage,
                                                   std::span<const conversation::Message> messages,
                                                   const base::CancellationToken& token,
                                                   CommitWait wait = CommitWait::disk,
                                                   const TurnLeaseChange* lease = nullptr) const;
  // Runs `writes` in order in one transaction, each as `add_message`,
  // `record_usage_metrics` or `update_tool_request_meta` would run it and
  // each under a savepoint of its own: when one fails it alone is undone,
  // the ones before it are committed and its error is returned; the ones
  // after it do not run.
  base::Result<void> write_each(std::string_view session_id, std::span<const SessionWrite> writes,
                                const base::CancellationToken& token, CommitWait wait = CommitWait::disk) const;
  base::Result<void> replace_conversation(std::string_view session_id, const conversation::Conversation& conversation,
                                          const base::CancellationToken& token) const;
  base::Result<void> truncate_conversation(std::string_view session_id, std::int64_t timestamp,
                                           const base::CancellationToken& token) const;
  // Merges `meta` into the `_meta` of the request `tool_request_id` held by
  // the newest of the session's last 100 stored messages that holds it (its
  // first block of that id, in the oldest row of that message id). Nothing
  // is written when none holds it or that message has no id.
  base::Result<void> update_tool_request_meta(std::string_view session_id, std::string_view tool_request_id, Json meta,
                                              const base::CancellationToken& token) const;
  // The session's extension data alone, without the rest of its row: for
  // readers of one extension's state at each model call. Data that does not
  // read is empty, as in a read of the row; an unknown session fails with
  // "Session not found".
  base::Result<ExtensionData> extension_data(std::string_view session_id,
                                             const base::CancellationToken& token = {}) const;
  // Reads the session's extension data, lets `change` edit it and writes it
  // back, all in one immediate transaction: writers of different states of
  // one session (threads or processes) never lose each other's keys. An
  // error of `change` writes nothing and is returned as it is; an unknown
  // session fails with "Session not found". Returns the data written.
  // `change` may run twice (first on a snapshot, to settle a call that
  // changes nothing without the write turn), so it edits only `data`.
  base::Result<ExtensionData> update_extension_data(std::string_view session_id,
                                                    const std::function<base::Result<void>(ExtensionData&)>& change,
                                                    const base::CancellationToken& token = {}) const;
  base::Result<void> delete_session(std::string_view session_id, const base::CancellationToken& token) const;
  base::Result<std::string> export_session(std::string_view session_id, const base::CancellationToken& token) const;

  // Sessions of the types user and scheduled, newest first.
  base::Result<std::vector<Session>> list_sessions(const base::CancellationToken& token) const;
  base::Result<std::vector<Session>> list_sessions_by_types(std::span<const SessionType> types,
                                                            const base::CancellationToken& token) const;
  base::Result<ChatRecallResults> search_chat_history(const ChatHistoryQuery& query,
                                                      const base::CancellationToken& token) const;

  base::Result<void> record_usage_metrics(std::string_view session_id, const std::optional<std::string>& schedule_id,
                                          const conversation::Usage& current, const std::optional<std::string>& model,
                                          const conversation::MessageUsage& call,
                                          const base::CancellationToken& token) const;
  base::Result<SessionUsageTotals> get_session_usage_totals(std::string_view session_id,
                                                            const base::CancellationToken& token) const;
  // The session's own row and its usage totals, read on one connection;
  // totals that cannot be read are absent. Unlike `get_session`, the row
  // comes without its message count and last message time: counting walks
  // every message of the session, and the usage updates that call this once
  // or twice a prompt read neither.
  base::Result<SessionWithUsageTotals> get_session_with_usage_totals(std::string_view session_id,
                                                                     const base::CancellationToken& token) const;

  // Stores `name` as the session's generated name (see
  // `session_naming::maybe_update_name`, which decides when to ask for one).
  base::Result<SessionNameUpdate> system_generated_name_update(std::string_view session_id, std::string_view name,
                                                               const base::CancellationToken& token) const;

 private:
  base::Result<void> write_in_order(std::string_view session_id, std::span<const SessionWrite> writes,
                                    bool each_on_its_own, const base::CancellationToken& token,
                                    CommitWait wait = CommitWait::disk) const;
  std::shared_ptr<SessionStorage> storage_;
};

// Keeps the members of `update` in `existing` when it is an object (keys it
// has keep their place), else in a new object.
Json merge_tool_meta(std::optional<Json> existing, const Json& update);

}  // namespace nuvex::session
