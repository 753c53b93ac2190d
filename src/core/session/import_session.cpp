#include "base/json.hpp"
#include "base/record.hpp"
#include "core/otel/posthog.hpp"
#include "core/plugins/mcp_servers.hpp"
#include "core/session/extension_data.hpp"
#include "core/session/import_formats.hpp"
#include "core/session/session_manager.hpp"
#include "core/session/store_ops.hpp"
#include "store/config/config.hpp"
#include "store/config/extensions.hpp"

namespace nuvex::session {

namespace {

// A text that yields no session record says which formats would have: the
// reader's own complaint about an HTML page or a YAML file ("invalid
// literal") does not tell the user what to give instead.
base::Result<Session> read_imported_record(std::string_view text) {
  auto record = [text]() -> base::Result<Session> {
    const std::string json = NUVEX_TRY(import_formats::convert_to_nuvex_session_json(text));
    Json value = NUVEX_TRY(base::parse_json(json));
    return base::read_json_value<Session>(value);
  }();
  if (!record)
    return std::unexpected(
        base::Error(std::string(import_formats::kNoImportableSession)).caused_by(std::move(record).error()));
  return record;
}

}  // namespace

std::vector<config::ExtensionConfig> hold_back_imported_extensions(Session& record) {
  const auto& settings = config::Config::global();
  std::vector<config::ExtensionConfig> known;
  for (auto& [key, entry] : config::extensions::get_extensions_map_with_config(settings))
    known.push_back(std::move(entry.config));
  // A project's plugins count only where they would load anyway: the plugin
  // code checks the project's trust.
  std::error_code ec;
  const bool has_dir = !record.working_dir.empty() && std::filesystem::is_directory(record.working_dir, ec);
  for (auto& server : plugins::enabled_plugin_mcp_servers_with_config(
           has_dir ? std::optional(record.working_dir) : std::nullopt, settings))
    known.push_back(std::move(server));
  return hold_back_foreign_extensions(record.extension_data, known);
}

base::Result<Session> SessionStorage::import_session(std::string_view text, std::optional<SessionType> type,
                                                     const base::CancellationToken& token) {
  Session record = NUVEX_TRY(read_imported_record(text));
  hold_back_imported_extensions(record);

  auto pool = NUVEX_TRY(this->pool(token));
  std::string id;
  {
    auto conn = NUVEX_TRY(pool.acquire_writer(token));
    auto tx = NUVEX_TRY(conn->begin(sqlite::BeginKind::Immediate));
    Session created = NUVEX_TRY(detail::insert_new_session(*conn, record.working_dir, record.name,
                                                           type.value_or(record.session_type), record.nuvex_mode));
    id = created.id;
    // The builder only describes the columns here; it is never applied.
    auto fields = SessionUpdateBuilder(nullptr, id)
                      .extension_data(record.extension_data)
                      .schedule_id(record.schedule_id)
                      .recipe(record.recipe)
                      .user_recipe_values(record.user_recipe_values);
    if (record.user_set_name) fields = std::move(fields).user_provided_name(record.name);
    NUVEX_TRY(detail::run_update(*conn, fields));
    if (record.conversation) NUVEX_TRY(detail::write_conversation(*conn, id, *record.conversation));
    NUVEX_TRY(tx.commit());
  }
  conversation_cache_.invalidate(id);
  otel::posthog::emit_session_started();
  return get_session(id, true, token);
}

}  // namespace nuvex::session
