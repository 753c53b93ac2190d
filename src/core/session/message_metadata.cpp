// Changing the metadata of one stored message in place.

#include "base/json.hpp"
#include "core/session/session_manager.hpp"

namespace nuvex::session {

base::Result<void> SessionStorage::update_message_metadata(
    std::string_view session_id, std::string_view message_id,
    const std::function<conversation::MessageMetadata(conversation::MessageMetadata)>& change,
    const base::CancellationToken& token) {
  // The row changes in place, which the kept conversation's stamp cannot
  // show: it goes once the change is committed (or failed).
  auto updated = rewrite_metadata(session_id, message_id, change, token);
  conversation_cache_.invalidate(session_id);
  return updated;
}

base::Result<void> SessionStorage::rewrite_metadata(
    std::string_view session_id, std::string_view message_id,
    const std::function<conversation::MessageMetadata(conversation::MessageMetadata)>& change,
    const base::CancellationToken& token) {
  auto pool = NUVEX_TRY(this->pool(token));
  auto conn = NUVEX_TRY(pool.acquire(token));
  // Taking the write lock before the read keeps another writer's change from
  // being overwritten with the stale metadata read here.
  auto tx = NUVEX_TRY(conn->begin(sqlite::BeginKind::Immediate));

  auto select = NUVEX_TRY(conn->prepare("SELECT metadata_json FROM messages WHERE message_id = ? AND session_id = ?"));
  NUVEX_TRY(select.bind_text(1, message_id));
  NUVEX_TRY(select.bind_text(2, session_id));
  if (!NUVEX_TRY(select.step())) return base::fail("Message not found");
  conversation::MessageMetadata metadata;
  if (!select.column_is_null(0)) {
    metadata = NUVEX_TRY(base::with_context(base::read_json_text<conversation::MessageMetadata>(select.column_text(0)),
                                            "Failed to read the stored message metadata"));
  }
  NUVEX_TRY(select.reset());

  const auto changed = change(std::move(metadata));
  auto update =
      NUVEX_TRY(conn->prepare("UPDATE messages SET metadata_json = ? WHERE message_id = ? AND session_id = ?"));
  NUVEX_TRY(update.bind_text(1, base::to_compact(conversation::to_json(changed))));
  NUVEX_TRY(update.bind_text(2, message_id));
  NUVEX_TRY(update.bind_text(3, session_id));
  NUVEX_TRY(update.run());
  return tx.commit();
}

}  // namespace nuvex::session
