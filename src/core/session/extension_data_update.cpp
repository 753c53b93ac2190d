#include "core/session/session_manager.hpp"

namespace nuvex::session {

base::Result<ExtensionData> SessionStorage::update_extension_data(
    std::string_view session_id, const std::function<base::Result<void>(ExtensionData&)>& change,
    const base::CancellationToken& token) {
  auto pool = NUVEX_TRY(this->pool(token));
  // A session's extensions are saved again on every start, nearly always
  // unchanged. Such a call is settled on a reader's snapshot: had it written
  // at that moment it would have changed nothing, so it needs no write turn
  // and does not queue behind every commit. Anything else (a change, a
  // missing row, a failing `change`) is decided again under the turn.
  // A snapshot that cannot be read is no reason to refuse: the locked path
  // reads again and reports what fails there.
  if (auto settled = [&]() -> base::Result<std::optional<ExtensionData>> {
        auto reader = NUVEX_TRY(pool.acquire(token));
        auto cached_peek = NUVEX_TRY(reader->prepare_cached("SELECT extension_data FROM sessions WHERE id = ?"));
        auto& peek = *cached_peek;
        NUVEX_TRY(peek.bind_text(1, session_id));
        const bool found = NUVEX_TRY(peek.step()) && !peek.column_is_null(0);
        std::string stored_text = found ? std::string(peek.column_text(0)) : std::string();
        NUVEX_TRY(peek.reset());
        if (!found) return std::nullopt;
        auto stored = base::read_json_text<ExtensionData>(stored_text);
        if (!stored) return std::nullopt;
        ExtensionData data = std::move(*stored);
        if (change(data) && base::to_compact(to_json(data)) == stored_text) return std::optional(std::move(data));
        return std::nullopt;
      }();
      settled && *settled) {
    return std::move(**settled);
  }
  auto conn = NUVEX_TRY(pool.acquire_writer(token));
  // The write lock is taken before the read, so no writer's keys can land
  // between this read and the write below.
  auto tx = NUVEX_TRY(conn->begin(sqlite::BeginKind::Immediate));

  // Cached: each session start stores its extensions again.
  auto cached_select = NUVEX_TRY(conn->prepare_cached("SELECT extension_data FROM sessions WHERE id = ?"));
  auto& select = *cached_select;
  NUVEX_TRY(select.bind_text(1, session_id));
  if (!NUVEX_TRY(select.step())) return base::fail("Session not found");
  ExtensionData data;
  std::optional<std::string> stored_text;
  if (!select.column_is_null(0)) {
    stored_text.emplace(select.column_text(0));
    // Readers of the session treat damaged data as empty; so does its writer.
    if (auto stored = base::read_json_text<ExtensionData>(*stored_text)) data = std::move(*stored);
  }
  NUVEX_TRY(select.reset());

  NUVEX_TRY(change(data));
  std::string text = base::to_compact(to_json(data));
  // Writing back what is stored would only cost a commit (and move the
  // session's time): a session's extensions are saved again on every start.
  if (stored_text == text) return data;
  auto cached_update = NUVEX_TRY(
      conn->prepare_cached("UPDATE sessions SET extension_data = ?, updated_at = datetime('now') WHERE id = ?"));
  auto& update = *cached_update;
  NUVEX_TRY(update.bind_text(1, text));
  NUVEX_TRY(update.bind_text(2, session_id));
  NUVEX_TRY(update.run());
  NUVEX_TRY(tx.commit());
  return data;
}

base::Result<ExtensionData> SessionManager::update_extension_data(
    std::string_view session_id, const std::function<base::Result<void>(ExtensionData&)>& change,
    const base::CancellationToken& token) const {
  return storage_->update_extension_data(session_id, change, token);
}

}  // namespace nuvex::session
