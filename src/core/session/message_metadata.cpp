// Changing the metadata of one stored message in place.

#include "base/json.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/store_ops.hpp"

namespace nuvex::session {

base::Result<void> SessionStorage::update_message_metadata(
    std::string_view session_id, std::string_view message_id,
    const std::function<conversation::MessageMetadata(conversation::MessageMetadata)>& change,
    const base::CancellationToken& token) {
  // The row changes in place, which the kept conversation's stamp cannot
  // show: once the change is committed the kept conversation takes the
  // message as reading it back gives it, or goes (also when the change failed).
  const bool kept = conversation_cache_.contains(session_id);
  std::ptrdiff_t bytes_delta = 0;
  auto updated = rewrite_metadata(session_id, message_id, change, kept, bytes_delta, token);
  if (updated && *updated && kept) {
    conversation_cache_.replace(session_id, message_id, std::move(**updated), bytes_delta);
  } else {
    conversation_cache_.invalidate(session_id);
  }
  if (!updated) return std::unexpected(std::move(updated).error());
  return {};
}

base::Result<std::optional<ChangedMessage>> SessionStorage::rewrite_metadata(
    std::string_view session_id, std::string_view message_id,
    const std::function<conversation::MessageMetadata(conversation::MessageMetadata)>& change, bool kept,
    std::ptrdiff_t& bytes_delta, const base::CancellationToken& token) {
  auto pool = NUVEX_TRY(this->pool(token));
  auto conn = NUVEX_TRY(pool.acquire_writer(token));
  // Taking the write lock before the read keeps another writer's change from
  // being overwritten with the stale metadata read here.
  auto tx = NUVEX_TRY(conn->begin(sqlite::BeginKind::Immediate));
  std::optional<MessageRowsStamp> unchanged;
  if (kept) unchanged = NUVEX_TRY(detail::vouched_stamp_in_transaction(*conn, conversation_cache_, session_id));

  // "+session_id": both statements go through the message id's index, not
  // a walk over every row of the session.
  auto select =
      NUVEX_TRY(conn->prepare("SELECT metadata_json FROM messages WHERE message_id = ? AND +session_id = ?"));
  NUVEX_TRY(select.bind_text(1, message_id));
  NUVEX_TRY(select.bind_text(2, session_id));
  if (!NUVEX_TRY(select.step())) return base::fail("Message not found");
  conversation::MessageMetadata metadata;
  std::size_t stored_size = 0;
  if (!select.column_is_null(0)) {
    const std::string stored = select.column_text(0);
    stored_size = stored.size();
    metadata = NUVEX_TRY(base::with_context(base::read_json_text<conversation::MessageMetadata>(stored),
                                            "Failed to read the stored message metadata"));
  }
  NUVEX_TRY(select.reset());

  const auto changed = change(std::move(metadata));
  const std::string written = base::to_compact(conversation::to_json(changed));
  bytes_delta = static_cast<std::ptrdiff_t>(written.size()) - static_cast<std::ptrdiff_t>(stored_size);
  auto update =
      NUVEX_TRY(conn->prepare("UPDATE messages SET metadata_json = ? WHERE message_id = ? AND +session_id = ?"));
  NUVEX_TRY(update.bind_text(1, written));
  NUVEX_TRY(update.bind_text(2, message_id));
  NUVEX_TRY(update.bind_text(3, session_id));
  NUVEX_TRY(update.run());
  std::optional<ChangedMessage> read_back;
  // A read-back that fails leaves nothing to tell: the kept conversation goes.
  if (kept) {
    if (auto read = detail::read_changed_message(*conn, session_id, message_id, unchanged))
      read_back = std::move(*read);
  }
  NUVEX_TRY(tx.commit());
  return read_back;
}

}  // namespace nuvex::session
