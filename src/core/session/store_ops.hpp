#pragma once

// The statements behind the session operations, run on a connection inside
// the caller's transaction, so that composite operations (copying a session,
// the legacy import) can make several of them one unit.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "core/session/conversation_cache.hpp"
#include "core/session/ledger_sums.hpp"
#include "core/session/session.hpp"
#include "core/session/session_update.hpp"
#include "provider_types/conversation/usage.hpp"
#include "store/sqlite/sqlite.hpp"

namespace nuvex::session::detail {

// Inserts a session with the next identifier of the current UTC day and
// returns its row as stored.
base::Result<Session> insert_new_session(sqlite::Connection& conn, const std::filesystem::path& working_dir,
                                         std::string_view name, SessionType type, NuvexMode mode);
// The same, answering only the new row's id.
base::Result<std::string> insert_new_session_id(sqlite::Connection& conn, const std::filesystem::path& working_dir,
                                         std::string_view name, SessionType type, NuvexMode mode);

// Reads one session, with its messages or with their count and latest time;
// without `message_stats` (and messages) only the session's own row, leaving
// `message_count` 0 and `last_message_at` unset, since counting scans every
// message of the session. "Session not found" when there is no such row.
// With messages and `rows_read`, also what the cache keeps of them, unless a
// row was skipped as damaged.
base::Result<Session> load_session(sqlite::Connection& conn, std::string_view id, bool include_messages,
                                   bool message_stats = true, std::optional<CachedConversation>* rows_read = nullptr);

// One stored message as reading it back gives it: nullopt for a role other
// than user or assistant (such rows are skipped), an error when the content
// does not read; metadata that does not read is the default.
base::Result<std::optional<conversation::Message>> message_from_row(std::string_view role,
                                                                    std::string_view content_json, std::int64_t created,
                                                                    std::optional<std::string_view> metadata_json,
                                                                    std::optional<std::string> message_id);

// What `message_id`'s row of the session reads back as now, with the rows'
// stamp; run inside the transaction that changed it in place. `unchanged`
// is the stamp the kept conversation vouched for when that transaction
// began (see `vouched_stamp_in_transaction`): an in-place change keeps it,
// so the rows need not be counted.
base::Result<ChangedMessage> read_changed_message(sqlite::Connection& conn, std::string_view session_id,
                                                  std::string_view message_id,
                                                  std::optional<MessageRowsStamp> unchanged = std::nullopt);

// What `conn` vouches for now: its id, data version and changed-row count.
base::Result<RowsVouch> rows_vouch(sqlite::Connection& conn);

// The kept conversation's stamp, when `conn` (inside its write transaction,
// before its changes) still sees what the entry was vouched for with.
base::Result<std::optional<MessageRowsStamp>> vouched_stamp_in_transaction(sqlite::Connection& conn,
                                                                           ConversationCache& cache,
                                                                           std::string_view session_id);

// The count and largest row number of the session's messages.
base::Result<MessageRowsStamp> message_rows_stamp(sqlite::Connection& conn, std::string_view session_id);

// Runs the builder's UPDATE and returns the number of rows it changed; 0 set
// slots runs nothing and returns 0.
base::Result<std::int64_t> run_update(sqlite::Connection& conn, const SessionUpdateBuilder& builder);
// The same, returning the row as the update left it: nullopt when no row has
// the builder's id, or when no slot is set (nothing runs then).
base::Result<std::optional<Session>> run_update_returning(sqlite::Connection& conn,
                                                          const SessionUpdateBuilder& builder);

// Deletes the session's messages and stores `conversation` in their place,
// each message with its own time.
base::Result<void> write_conversation(sqlite::Connection& conn, std::string_view session_id,
                                      const conversation::Conversation& conversation);

// Books one model call's usage against the session: its current and
// accumulated counters and one usage-ledger row. `sums`, when given, holds
// the session's ledger sums as they are now (nullopt: not known) and is left
// holding them as the booking leaves them, or nullopt.
base::Result<void> book_usage(sqlite::Connection& conn, std::string_view session_id,
                              const std::optional<std::string>& schedule_id, const conversation::Usage& current,
                              const std::optional<std::string>& model, const conversation::MessageUsage& call,
                              std::optional<LedgerSums>* sums = nullptr);

// The `message_id` a message is stored under: its own id, or
// "msg_<session>_<uuid>" for one without.
std::string storage_message_id(const conversation::Message& message, std::string_view session_id);

}  // namespace nuvex::session::detail
