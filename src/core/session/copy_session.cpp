#include "core/otel/posthog.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/store_ops.hpp"

namespace nuvex::session {

base::Result<Session> SessionStorage::copy_session(std::string_view source_id, std::string_view name) {
  auto pool = NUVEX_TRY(this->pool());
  std::string copy_id;
  {
    // One transaction for the whole copy: a failure at any step must not
    // leave a half-made session behind, and a message added to the source
    // meanwhile is either copied with its settings or not at all.
    auto conn = NUVEX_TRY(pool.acquire(base::CancellationToken{}));
    auto tx = NUVEX_TRY(conn->begin(BeginKind::Immediate));
    Session source = NUVEX_TRY(detail::load_session(*conn, source_id, true));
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

    if (source.conversation) NUVEX_TRY(detail::write_conversation(*conn, copy_id, *source.conversation));
    NUVEX_TRY(tx.commit());
  }
  otel::posthog::emit_session_started();
  return get_session(copy_id, true);
}

base::Result<Session> SessionManager::copy_session(std::string_view source_id, std::string_view name) const {
  return storage_->copy_session(source_id, name);
}

}  // namespace nuvex::session
