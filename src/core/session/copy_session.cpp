#include "core/otel/posthog.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/store_ops.hpp"

namespace nuvex::session {

base::Result<Session> SessionStorage::copy_session(std::string_view source_id, std::string_view name,
                                                   const base::CancellationToken& token) {
  auto pool = NUVEX_TRY(this->pool(token));
  std::string copy_id;
  {
    // One transaction for the whole copy: a failure at any step must not
    // leave a half-made session behind, and a message added to the source
    // meanwhile is either copied with its settings or not at all.
    auto conn = NUVEX_TRY(pool.acquire_writer(token));
    auto tx = NUVEX_TRY(conn->begin(sqlite::BeginKind::Immediate));
    Session source = NUVEX_TRY(detail::load_session(*conn, source_id, false));
    Session copy = NUVEX_TRY(
        detail::insert_new_session(*conn, source.working_dir, name, source.session_type, source.nuvex_mode));
    copy_id = copy.id;

    // The builder only describes the columns here; it is never applied.
    auto update = SessionUpdateBuilder(nullptr, copy_id)
                      .extension_data(source.extension_data)
                      .schedule_id(source.schedule_id)
                      .recipe(source.recipe)
                      .user_recipe_values(source.user_recipe_values);
    if (source.project_id) update = std::move(update).project_id(source.project_id);
    if (source.provider_name) update = std::move(update).provider_name(*source.provider_name);
    if (source.model_config) update = std::move(update).model_config(*source.model_config);
    NUVEX_TRY(detail::run_update(*conn, update));

    // The rows are copied as stored, so a message whose content no longer
    // reads is carried over instead of silently left behind.
    auto messages = NUVEX_TRY(conn->prepare(
        "INSERT INTO messages (message_id, session_id, role, content_json, created_timestamp, metadata_json)\n"
        "SELECT message_id, ?, role, content_json, created_timestamp, metadata_json\n"
        "FROM messages WHERE session_id = ? AND role IN ('user', 'assistant')\n"
        "ORDER BY created_timestamp, id"));
    NUVEX_TRY(messages.bind_text(1, copy_id));
    NUVEX_TRY(messages.bind_text(2, source_id));
    NUVEX_TRY(messages.run());
    NUVEX_TRY(tx.commit());
  }
  otel::posthog::emit_session_started();
  return get_session(copy_id, true, token);
}

base::Result<Session> SessionManager::copy_session(std::string_view source_id, std::string_view name,
                                                   const base::CancellationToken& token) const {
  return storage_->copy_session(source_id, name, token);
}

}  // namespace nuvex::session
