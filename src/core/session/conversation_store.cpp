#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/store_ops.hpp"
#include "core/session/turn_lease.hpp"

namespace nuvex::session {

namespace {

constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (message_id, session_id, role, content_json, created_timestamp, metadata_json)\n"
    "VALUES (?, ?, ?, ?, ?, ?)";

std::string_view role_text(conversation::Role role) { return role == conversation::Role::User ? "user" : "assistant"; }

std::string content_json(const conversation::Message& message) {
  Json blocks = Json::array();
  for (const auto& block : message.content) blocks.push_back(to_json(block));
  return base::to_compact(blocks);
}

// The columns a message is stored in.
struct MessageRow {
  std::string message_id;
  std::string_view role;
  std::string content_json;
  std::string metadata_json;
};

MessageRow message_row(const conversation::Message& message, std::string_view session_id) {
  return {detail::storage_message_id(message, session_id), role_text(message.role), content_json(message),
          base::to_compact(to_json(message.metadata))};
}

// Binds and runs `insert` (a prepared kInsertMessage) for one row.
base::Result<void> insert_row(sqlite::Statement& insert, std::string_view session_id, const MessageRow& row,
                              std::int64_t stored_time) {
  NUVEX_TRY(insert.reset());
  NUVEX_TRY(insert.bind_text(1, row.message_id));
  NUVEX_TRY(insert.bind_text(2, session_id));
  NUVEX_TRY(insert.bind_text(3, row.role));
  NUVEX_TRY(insert.bind_text(4, row.content_json));
  NUVEX_TRY(insert.bind_int64(5, stored_time));
  NUVEX_TRY(insert.bind_text(6, row.metadata_json));
  return insert.run();
}

base::Result<void> insert_message(sqlite::Statement& insert, std::string_view session_id,
                                  const conversation::Message& message, std::int64_t stored_time) {
  return insert_row(insert, session_id, message_row(message, session_id), stored_time);
}

// The first tool request block of `content` with the given id.
conversation::ToolRequest* find_tool_request(std::vector<conversation::MessageContentBlock>& content,
                                             std::string_view id) {
  for (auto& block : content) {
    if (auto* request = block.as<conversation::ToolRequest>(); request && request->id == id) return request;
  }
  return nullptr;
}

base::Result<std::vector<conversation::MessageContentBlock>> read_content(std::string_view text) {
  return base::read_json_text<std::vector<conversation::MessageContentBlock>>(text);
}

// The id of the newest of the session's last 100 rows whose content holds
// the request; nullopt when none does or that row has no message id.
base::Result<std::optional<std::string>> locate_tool_request(sqlite::Connection& conn, std::string_view session_id,
                                                             std::string_view tool_request_id) {
  auto cached = NUVEX_TRY(
      conn.prepare_cached("SELECT message_id, content_json FROM messages WHERE session_id = ? ORDER BY id DESC LIMIT 100"));
  auto& rows = *cached;
  NUVEX_TRY(rows.bind_text(1, session_id));
  std::optional<std::string> message_id;
  bool found = false;
  while (!found && NUVEX_TRY(rows.step())) {
    auto content = NUVEX_TRY(read_content(rows.column_text(1)));
    if (!find_tool_request(content, tool_request_id)) continue;
    found = true;
    if (!rows.column_is_null(0)) message_id = rows.column_text(0);
  }
  NUVEX_TRY(rows.reset());
  return message_id;
}

// Merges `meta` into the first matching block of the oldest row stored
// under `message_id`, inside the caller's write transaction. Returns how
// much the stored content grew, or nullopt when no row of that id holds the
// request.
base::Result<std::optional<std::ptrdiff_t>> merge_tool_request_meta(sqlite::Connection& conn,
                                                                   std::string_view session_id,
                                                                   std::string_view message_id,
                                                                   std::string_view tool_request_id, const Json& meta) {
  // "+session_id": looked up through the message id's index; the planner
  // would otherwise walk every row of the session.
  auto cached = NUVEX_TRY(conn.prepare_cached(
      "SELECT id, content_json FROM messages WHERE +session_id = ? AND message_id = ? ORDER BY id ASC"));
  auto& rows = *cached;
  NUVEX_TRY(rows.bind_text(1, session_id));
  NUVEX_TRY(rows.bind_text(2, message_id));
  while (NUVEX_TRY(rows.step())) {
    const std::string stored = rows.column_text(1);
    auto content = NUVEX_TRY(read_content(stored));
    auto* request = find_tool_request(content, tool_request_id);
    if (!request) continue;
    const std::int64_t row_id = rows.column_int64(0);
    NUVEX_TRY(rows.reset());
    request->meta = merge_tool_meta(std::move(request->meta), meta);
    Json blocks = Json::array();
    for (const auto& block : content) blocks.push_back(to_json(block));
    const std::string rewritten = base::to_compact(blocks);
    auto cached_update = NUVEX_TRY(conn.prepare_cached("UPDATE messages SET content_json = ? WHERE id = ?"));
    auto& update = *cached_update;
    NUVEX_TRY(update.bind_text(1, rewritten));
    NUVEX_TRY(update.bind_int64(2, row_id));
    NUVEX_TRY(update.run());
    return static_cast<std::ptrdiff_t>(rewritten.size()) - static_cast<std::ptrdiff_t>(stored.size());
  }
  NUVEX_TRY(rows.reset());
  return std::nullopt;
}

// The merge under the write lock, in a transaction of its own. Returns what
// the kept conversation is to be told when a request changed (nullopt when
// none did), read back only for a kept conversation.
base::Result<std::optional<ChangedMessage>> rewrite_tool_request_meta(
    sqlite::Pool& pool, std::string_view session_id, std::string_view message_id, std::string_view tool_request_id,
    const Json& meta, ConversationCache* kept, std::ptrdiff_t& bytes_delta, const base::CancellationToken& token) {
  auto conn = NUVEX_TRY(pool.acquire_writer(token));
  auto tx = NUVEX_TRY(conn->begin(sqlite::BeginKind::Immediate));
  std::optional<MessageRowsStamp> unchanged;
  if (kept) unchanged = NUVEX_TRY(detail::vouched_stamp_in_transaction(*conn, *kept, session_id));
  auto grown = NUVEX_TRY(merge_tool_request_meta(*conn, session_id, message_id, tool_request_id, meta));
  if (!grown) {
    NUVEX_TRY(tx.commit());
    return std::nullopt;
  }
  bytes_delta = *grown;
  std::optional<ChangedMessage> change;
  // A read-back that fails leaves a change the cache drops.
  if (kept) {
    if (auto read = detail::read_changed_message(*conn, session_id, message_id, unchanged)) change = std::move(*read);
  }
  NUVEX_TRY(tx.commit());
  if (!change) change.emplace();
  return change;
}

}  // namespace

namespace detail {

base::Result<void> write_conversation(sqlite::Connection& conn, std::string_view session_id,
                                      const conversation::Conversation& conversation) {
  auto del = NUVEX_TRY(conn.prepare("DELETE FROM messages WHERE session_id = ?"));
  NUVEX_TRY(del.bind_text(1, session_id));
  NUVEX_TRY(del.run());
  auto insert = NUVEX_TRY(conn.prepare(kInsertMessage));
  for (const auto& message : conversation) {
    NUVEX_TRY(insert_message(insert, session_id, message, message.created));
  }
  return {};
}

}  // namespace detail

Json merge_tool_meta(std::optional<Json> existing, const Json& update) {
  Json merged = existing && existing->is_object() ? std::move(*existing) : Json::object();
  if (update.is_object()) {
    // An ordered object keeps a known key in its place and appends new ones.
    for (const auto& [key, value] : update.items()) merged[key] = value;
  }
  return merged;
}

// --- Storage -------------------------------------------------------------------

base::Result<void> SessionStorage::replace_conversation(std::string_view session_id,
                                                        const conversation::Conversation& conversation,
                                                        const base::CancellationToken& token) {
  auto pool = NUVEX_TRY(this->pool(token));
  auto replaced = replace_conversation_inner(pool, session_id, conversation, token);
  conversation_cache_.invalidate(session_id);
  return replaced;
}

base::Result<void> SessionStorage::replace_conversation_inner(sqlite::Pool& pool, std::string_view session_id,
                                                              const conversation::Conversation& conversation,
                                                              const base::CancellationToken& token) {
  auto conn = NUVEX_TRY(pool.acquire_writer(token));
  auto tx = NUVEX_TRY(conn->begin(sqlite::BeginKind::Immediate));
  NUVEX_TRY(detail::write_conversation(*conn, session_id, conversation));
  return tx.commit();
}

base::Result<void> SessionStorage::truncate_conversation_from_message(std::string_view session_id,
                                                                      std::string_view message_id,
                                                                      const base::CancellationToken& token) {
  auto pool = NUVEX_TRY(this->pool(token));
  auto conn = NUVEX_TRY(pool.acquire_writer(token));
  static constexpr std::string_view kFirst =
      "SELECT id, created_timestamp FROM messages WHERE session_id = ? AND message_id = ? "
      "ORDER BY created_timestamp ASC, id ASC LIMIT 1";
  static constexpr std::string_view kCut =
      "DELETE FROM messages WHERE session_id = ? AND (created_timestamp > ? OR (created_timestamp = ? AND id >= ?))";
  auto tx = NUVEX_TRY(conn->begin(sqlite::BeginKind::Immediate));
  auto first = NUVEX_TRY(conn->prepare(kFirst));
  NUVEX_TRY(first.bind_text(1, session_id));
  NUVEX_TRY(first.bind_text(2, message_id));
  if (!NUVEX_TRY(first.step())) return tx.commit();
  const std::int64_t row = first.column_int64(0);
  const std::int64_t time = first.column_int64(1);
  NUVEX_TRY(first.reset());
  auto cut = NUVEX_TRY(conn->prepare(kCut));
  NUVEX_TRY(cut.bind_text(1, session_id));
  NUVEX_TRY(cut.bind_int64(2, time));
  NUVEX_TRY(cut.bind_int64(3, time));
  NUVEX_TRY(cut.bind_int64(4, row));
  NUVEX_TRY(cut.run());
  auto committed = tx.commit();
  conversation_cache_.invalidate(session_id);
  return committed;
}

// --- Manager -------------------------------------------------------------------

base::Result<void> SessionManager::add_message(std::string_view session_id, const conversation::Message& message,
                                               const base::CancellationToken& token, CommitWait wait,
                                               const TurnLeaseChange* lease) const {
  return add_messages(session_id, std::span(&message, 1), token, wait, lease);
}

base::Result<void> SessionManager::add_messages(std::string_view session_id,
                                                std::span<const conversation::Message> messages,
                                                const base::CancellationToken& token, CommitWait wait,
                                                const TurnLeaseChange* lease) const {
  return record_usage_and_add_messages(session_id, {}, messages, token, wait, lease);
}

base::Result<void> SessionManager::record_usage_and_add_messages(std::string_view session_id,
                                                                 std::span<const UsageBooking> usage,
                                                                 std::span<const conversation::Message> messages,
                                                                 const base::CancellationToken& token, CommitWait wait,
                                                                 const TurnLeaseChange* lease) const {
  std::vector<SessionWrite> writes;
  writes.reserve(usage.size() + messages.size() + 1);
  if (lease) writes.push_back({.lease = lease});
  for (const auto& booking : usage) writes.push_back({.usage = &booking});
  for (const auto& message : messages) writes.push_back({.message = &message});
  return write_in_order(session_id, writes, false, token, wait);
}

base::Result<void> SessionManager::write_each(std::string_view session_id, std::span<const SessionWrite> writes,
                                              const base::CancellationToken& token, CommitWait wait) const {
  return write_in_order(session_id, writes, true, token, wait);
}

base::Result<void> SessionManager::write_in_order(std::string_view session_id, std::span<const SessionWrite> writes,
                                                  bool each_on_its_own, const base::CancellationToken& token,
                                                  CommitWait wait) const {
  if (writes.empty()) return {};
  auto pool = NUVEX_TRY(storage_->pool(token));
  auto conn = NUVEX_TRY(pool.acquire_writer(token));
  // Outlives the transaction: the level is put back once it has ended.
  std::optional<sqlite::Connection::DeferredSync> deferred;
  if (wait != CommitWait::disk) deferred.emplace(NUVEX_TRY(conn->defer_sync()));
  auto tx = NUVEX_TRY(conn->begin(sqlite::BeginKind::Immediate));
  const bool any_message = std::ranges::any_of(writes, [](const SessionWrite& w) { return w.message != nullptr; });
  const bool any_meta =
      std::ranges::any_of(writes, [](const SessionWrite& w) { return w.tool_request_meta != nullptr; });

  // A session whose conversation the store keeps gets the messages appended
  // there and the changed requests put in place; for the others the rows are
  // not counted. (An entry made while this runs sees the new rows missing
  // from its stamp and is read afresh; one that an in-place change overlaps
  // is dropped below.)
  auto& cache = storage_->conversation_cache();
  const bool kept = (any_message || any_meta) && cache.contains(session_id);

  // The ledger sums this connection vouches for stay vouched for across a
  // transaction that changes no ledger but this session's, whose sums the
  // bookings carry forward (known at the first booking, read once if not).
  auto& ledger_cache = storage_->ledger_sums_cache();
  const bool ledger_kept = sums_add_in_order(*conn);
  RowsVouch ledger_before;
  std::optional<LedgerSums> sums;
  bool sums_read = false;
  if (ledger_kept) ledger_before = NUVEX_TRY(detail::rows_vouch(*conn));
  // Likewise the kept conversations, across one that changes no message (a
  // booking alone, a turn's lease).
  const bool messages_untouched = !any_message && !any_meta;
  RowsVouch rows_before = ledger_before;
  if (messages_untouched && !ledger_kept) rows_before = NUVEX_TRY(detail::rows_vouch(*conn));

  std::optional<std::int64_t> newest_time;
  MessageRowsStamp stamp;
  if (any_message) {
    auto cached_newest = NUVEX_TRY(conn->prepare_cached(newest_message_timestamp_sql()));
    auto& newest = *cached_newest;
    NUVEX_TRY(newest.bind_text(1, session_id));
    if (NUVEX_TRY(newest.step()) && !newest.column_is_null(0)) newest_time = newest.column_int64(0);
    NUVEX_TRY(newest.reset());
  }
  if (kept) {
    // What the kept conversation was built from, unless nobody has changed
    // anything since this connection last vouched for it: counting the rows
    // scans them all.
    const RowsVouch now{conn->id(), NUVEX_TRY(conn->data_version()), conn->total_changes()};
    auto vouched = cache.vouched_stamp(session_id, now);
    stamp = vouched ? *vouched : NUVEX_TRY(detail::message_rows_stamp(*conn, session_id));
  }

  // What each insert found and left, for the kept conversation.
  struct Stored {
    MessageRow row;
    std::int64_t time;
    MessageRowsStamp before;
    MessageRowsStamp after;
  };
  // A stored message changed in place: its id, the growth of its stored
  // content and what reading it back gave.
  struct Changed {
    std::string message_id;
    std::ptrdiff_t bytes_delta = 0;
    ChangedMessage change;
  };
  // In the order written, which the kept conversation is told in.
  std::vector<std::variant<Stored, Changed>> stored;
  std::optional<sqlite::CachedStatement> cached_insert;
  const auto write_one = [&](const SessionWrite& write) -> base::Result<void> {
    if (write.lease) return detail::apply_turn_lease_change(*conn, session_id, *write.lease);
    if (write.usage) {
      const UsageBooking& booking = *write.usage;
      if (!ledger_kept)
        return detail::book_usage(*conn, session_id, booking.schedule_id, booking.current, booking.model,
                                  booking.call);
      if (!std::exchange(sums_read, true)) {
        sums = ledger_cache.find(session_id, ledger_before);
        if (!sums) sums = NUVEX_TRY(read_ledger_sums(*conn, session_id));
      }
      return detail::book_usage(*conn, session_id, booking.schedule_id, booking.current, booking.model, booking.call,
                                &sums);
    }
    if (write.tool_request_meta) {
      const ToolRequestMetaWrite& mark = *write.tool_request_meta;
      auto message_id =
          mark.message_id ? mark.message_id : NUVEX_TRY(locate_tool_request(*conn, session_id, mark.tool_request_id));
      if (!message_id) return {};
      auto grown = NUVEX_TRY(merge_tool_request_meta(*conn, session_id, *message_id, mark.tool_request_id, mark.meta));
      if (!grown && mark.message_id) {
        // The message the load named may have been replaced since: look
        // for the request where it is stored now.
        message_id = NUVEX_TRY(locate_tool_request(*conn, session_id, mark.tool_request_id));
        if (!message_id) return {};
        grown = NUVEX_TRY(merge_tool_request_meta(*conn, session_id, *message_id, mark.tool_request_id, mark.meta));
      }
      if (!grown) return {};
      Changed changed{std::move(*message_id), *grown, {}};
      // A read-back that fails leaves a change the kept conversation drops.
      if (kept) {
        if (auto read = detail::read_changed_message(*conn, session_id, changed.message_id, stamp))
          changed.change = std::move(*read);
      }
      stored.emplace_back(std::move(changed));
      return {};
    }
    if (!cached_insert) cached_insert.emplace(NUVEX_TRY(conn->prepare_cached(kInsertMessage)));
    // A message is never stored before the newest one, so that reading back
    // keeps the order of the calls. Times are kept in the unit their writer
    // chose (the terminal's shell commands carry milliseconds) and compared
    // as they are stored, which is the order a conversation is read in.
    std::int64_t stored_time = write.message->created;
    if (newest_time) stored_time = std::max(stored_time, *newest_time);
    MessageRow row = message_row(*write.message, session_id);
    NUVEX_TRY(insert_row(**cached_insert, session_id, row, stored_time));
    const MessageRowsStamp after{stamp.rows + 1, conn->last_insert_rowid()};
    newest_time = stored_time;
    stored.emplace_back(Stored{std::move(row), stored_time, stamp, after});
    stamp = after;
    return {};
  };

  // Each write on its own: under a savepoint, so that a failing one is
  // undone alone and the ones before it are still committed.
  std::optional<base::Error> failed;
  for (const auto& write : writes) {
    if (!each_on_its_own) {
      NUVEX_TRY(write_one(write));
      continue;
    }
    NUVEX_TRY(conn->exec_cached("SAVEPOINT session_write"));
    const std::size_t stored_before = stored.size();
    const auto saved_stamp = stamp;
    const auto saved_newest = newest_time;
    const auto saved_sums = sums;
    const bool saved_sums_read = sums_read;
    auto written = write_one(write);
    if (!written) {
      NUVEX_TRY(conn->exec_cached("ROLLBACK TO session_write"));
      NUVEX_TRY(conn->exec_cached("RELEASE session_write"));
      stored.resize(stored_before);
      stamp = saved_stamp;
      newest_time = saved_newest;
      sums = saved_sums;
      sums_read = saved_sums_read;
      failed = std::move(written).error();
      break;
    }
    NUVEX_TRY(conn->exec_cached("RELEASE session_write"));
  }

  const bool inserted = std::ranges::any_of(stored, [](const auto& w) { return std::holds_alternative<Stored>(w); });
  if (inserted) {
    auto cached_touch =
        NUVEX_TRY(conn->prepare_cached("UPDATE sessions SET updated_at = datetime('now') WHERE id = ?"));
    auto& touch = *cached_touch;
    NUVEX_TRY(touch.bind_text(1, session_id));
    NUVEX_TRY(touch.run());
  }
  // For the kept conversation, at the end of the transaction: nobody else
  // can commit before this one does.
  RowsVouch vouch;
  if (kept || ledger_kept || messages_untouched) vouch = NUVEX_TRY(detail::rows_vouch(*conn));
  NUVEX_TRY(tx.commit());
  if (wait == CommitWait::soon && deferred->deferred()) storage_->log_flusher().flush_soon();
  if (messages_untouched) cache.revouch(rows_before, vouch);

  if (ledger_kept) {
    if (sums_read) ledger_cache.invalidate(session_id);
    ledger_cache.revouch(ledger_before, vouch);
    if (sums) ledger_cache.store(session_id, *sums, vouch);
  }

  if (kept) {
    for (auto& written : stored) {
      if (auto* changed = std::get_if<Changed>(&written)) {
        changed->change.vouch = vouch;
        cache.replace(session_id, changed->message_id, std::move(changed->change), changed->bytes_delta);
        continue;
      }
      const auto& [row, time, before, after] = std::get<Stored>(written);
      // The message as reading it back would give it.
      auto read = detail::message_from_row(row.role, row.content_json, time, row.metadata_json, row.message_id);
      cache.append(session_id, before, after, read ? std::move(*read) : std::nullopt,
                   message_timestamp_to_datetime(time), row.content_json.size() + row.metadata_json.size(), vouch);
    }
  } else if (std::ranges::any_of(stored, [](const auto& w) { return std::holds_alternative<Changed>(w); })) {
    // A row changed in place: a read that overlapped this transaction must
    // not keep what it saw.
    cache.invalidate(session_id);
  }
  if (failed) return std::unexpected(std::move(*failed));
  return {};
}

base::Result<void> SessionManager::replace_conversation(std::string_view session_id,
                                                        const conversation::Conversation& conversation,
                                                        const base::CancellationToken& token) const {
  return storage_->replace_conversation(session_id, conversation, token);
}

base::Result<void> SessionManager::truncate_conversation(std::string_view session_id, std::int64_t timestamp,
                                                         const base::CancellationToken& token) const {
  auto pool = NUVEX_TRY(storage_->pool(token));
  auto conn = NUVEX_TRY(pool.acquire(token));
  auto del = NUVEX_TRY(conn->prepare("DELETE FROM messages WHERE session_id = ? AND created_timestamp >= ?"));
  NUVEX_TRY(del.bind_text(1, session_id));
  // Compared with the times as stored: a row stored in milliseconds falls to
  // any cut below its value.
  NUVEX_TRY(del.bind_int64(2, timestamp));
  auto deleted = del.run();
  storage_->conversation_cache().invalidate(session_id);
  return deleted;
}

base::Result<void> SessionManager::update_tool_request_meta(std::string_view session_id,
                                                            std::string_view tool_request_id, Json meta,
                                                            const base::CancellationToken& token) const {
  auto pool = NUVEX_TRY(storage_->pool(token));
  std::optional<std::string> message_id;
  {
    // Located without the write lock; the rewrite reads the rows again under it.
    auto conn = NUVEX_TRY(pool.acquire(token));
    message_id = NUVEX_TRY(locate_tool_request(*conn, session_id, tool_request_id));
  }
  if (!message_id) return {};
  // The kept conversation takes the rewritten message in its place, so the
  // next read parses no row again.
  auto& cache = storage_->conversation_cache();
  const bool kept = cache.contains(session_id);
  std::ptrdiff_t bytes_delta = 0;
  auto rewritten = rewrite_tool_request_meta(pool, session_id, *message_id, tool_request_id, meta,
                                             kept ? &cache : nullptr, bytes_delta, token);
  if (!rewritten) {
    cache.invalidate(session_id);
    return std::unexpected(std::move(rewritten).error());
  }
  if (!*rewritten) return {};
  if (kept) {
    cache.replace(session_id, *message_id, std::move(**rewritten), bytes_delta);
  } else {
    cache.invalidate(session_id);
  }
  return {};
}

base::Result<void> SessionManager::delete_session(std::string_view session_id,
                                                  const base::CancellationToken& token) const {
  auto pool = NUVEX_TRY(storage_->pool(token));
  auto conn = NUVEX_TRY(pool.acquire_writer(token));
  auto tx = NUVEX_TRY(conn->begin(sqlite::BeginKind::Immediate));
  auto exists = NUVEX_TRY(conn->prepare("SELECT EXISTS(SELECT 1 FROM sessions WHERE id = ?)"));
  NUVEX_TRY(exists.bind_text(1, session_id));
  if (!NUVEX_TRY(exists.step()) || exists.column_int64(0) == 0) {
    return std::unexpected(base::Error("Session not found"));
  }
  NUVEX_TRY(exists.reset());
  // Messages first: their reference to the session has no delete rule.
  for (std::string_view sql : {"DELETE FROM messages WHERE session_id = ?",
                               "DELETE FROM usage_ledger WHERE session_id = ?", "DELETE FROM sessions WHERE id = ?"}) {
    auto del = NUVEX_TRY(conn->prepare(sql));
    NUVEX_TRY(del.bind_text(1, session_id));
    NUVEX_TRY(del.run());
  }
  auto committed = tx.commit();
  storage_->conversation_cache().invalidate(session_id);
  return committed;
}

base::Result<std::string> SessionManager::export_session(std::string_view session_id,
                                                         const base::CancellationToken& token) const {
  auto session = NUVEX_TRY(get_session(session_id, true, token));
  return write_session_pretty(session);
}

}  // namespace nuvex::session
