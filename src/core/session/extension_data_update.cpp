#include "core/session/session_manager.hpp"

namespace nuvex::session {

namespace {

// A session's row as the save reads it: whether it exists, and its stored
// extension text, if any.
struct StoredExtensionText {
  bool found = false;
  std::optional<std::string> text;
};

base::Result<StoredExtensionText> read_extension_text(sqlite::Connection& conn, std::string_view session_id) {
  // Cached: each session start stores its extensions again.
  auto cached_select = NUVEX_TRY(conn.prepare_cached("SELECT extension_data FROM sessions WHERE id = ?"));
  auto& select = *cached_select;
  NUVEX_TRY(select.bind_text(1, session_id));
  StoredExtensionText stored;
  stored.found = NUVEX_TRY(select.step());
  if (stored.found && !select.column_is_null(0)) stored.text.emplace(select.column_text(0));
  NUVEX_TRY(select.reset());
  return stored;
}

}  // namespace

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
        const auto stored = NUVEX_TRY(read_extension_text(*reader, session_id));
        if (!stored.text) return std::nullopt;
        auto data = base::read_json_text<ExtensionData>(*stored.text);
        if (!data) return std::nullopt;
        if (change(*data) && base::to_compact(to_json(*data)) == *stored.text) return std::move(*data);
        return std::nullopt;
      }();
      settled && *settled) {
    return std::move(**settled);
  }
  auto conn = NUVEX_TRY(pool.acquire_writer(token));
  // The write lock is taken before the read, so no writer's keys can land
  // between this read and the write below.
  auto tx = NUVEX_TRY(conn->begin(sqlite::BeginKind::Immediate));
  const auto stored = NUVEX_TRY(read_extension_text(*conn, session_id));
  if (!stored.found) return base::fail("Session not found");
  ExtensionData data;
  // Readers of the session treat damaged data as empty; so does its writer.
  if (stored.text)
    if (auto read = base::read_json_text<ExtensionData>(*stored.text)) data = std::move(*read);

  NUVEX_TRY(change(data));
  std::string text = base::to_compact(to_json(data));
  // Writing back what is stored would only cost a commit (and move the
  // session's time): a session's extensions are saved again on every start.
  if (stored.text == text) return data;
  auto cached_update = NUVEX_TRY(
      conn->prepare_cached("UPDATE sessions SET extension_data = ?, updated_at = datetime('now') WHERE id = ?"));
  auto& update = *cached_update;
  NUVEX_TRY(update.bind_text(1, text));
  NUVEX_TRY(update.bind_text(2, session_id));
  NUVEX_TRY(update.run());
  NUVEX_TRY(tx.commit());
  return data;
}

base::Result<ExtensionData> SessionManager::extension_data(std::string_view session_id,
                                                           const base::CancellationToken& token) const {
  auto pool = NUVEX_TRY(storage_->pool(token));
  auto reader = NUVEX_TRY(pool.acquire(token));
  const auto stored = NUVEX_TRY(read_extension_text(*reader, session_id));
  if (!stored.found) return base::fail("Session not found");
  if (!stored.text) return ExtensionData{};
  return base::read_json_text<ExtensionData>(*stored.text).value_or(ExtensionData{});
}

base::Result<ExtensionData> SessionManager::update_extension_data(
    std::string_view session_id, const std::function<base::Result<void>(ExtensionData&)>& change,
    const base::CancellationToken& token) const {
  return storage_->update_extension_data(session_id, change, token);
}

}  // namespace nuvex::session
