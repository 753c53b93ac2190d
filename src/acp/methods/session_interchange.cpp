// Whole sessions in and out as text: export writes one stored session as
// session JSON or as a Markdown transcript; import stores a session file
// (own session JSON or another agent's transcript) as a new session under a
// new id. An import that fails once its row exists deletes that row again,
// so a failure never leaves half a session in the listings. Extensions the
// file names that this machine does not configure are held back and named
// in the reply's warnings.

#include <string>
#include <utility>
#include <vector>

#include "acp/custom_methods.hpp"
#include "acp/result_ext.hpp"
#include "acp/session_table.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "base/record.hpp"
#include "base/time.hpp"
#include "core/session/export_markdown.hpp"
#include "core/session/extension_data.hpp"
#include "core/session/import_formats.hpp"
#include "core/session/session_manager.hpp"

namespace nuvex::acp {

namespace {

// The fields an imported session keeps besides its folder, name, type and
// mode. Provider, model, project, description, archive time, parent and the
// file's times stay behind: they describe where the session came from.
session::SessionUpdateBuilder imported_fields(const session::Session& record, session::SessionUpdateBuilder fields) {
  fields = std::move(fields)
               .accumulated_cost(record.accumulated_cost)
               .recipe(record.recipe)
               .schedule_id(record.schedule_id)
               .usage(record.usage)
               .accumulated_usage(record.accumulated_usage)
               .extension_data(record.extension_data)
               .user_recipe_values(record.user_recipe_values);
  if (record.user_set_name) fields = std::move(fields).user_provided_name(record.name);
  return fields;
}

}  // namespace

AcpResult<custom_records::ExportSessionResponse> dispatch_export_session(const MethodContext& ctx, SessionTable&,
                                                                         Connection&,
                                                                         custom_records::ExportSessionRequest request,
                                                                         const acp_sdk::ClientConnection&,
                                                                         const base::CancellationToken& token) {
  if (request.format == custom_records::SessionExportFormat::Json) {
    auto data = NUVEX_TRY(internal_err(ctx.session_manager->export_session(request.session_id, token)));
    return custom_records::ExportSessionResponse{std::move(data)};
  }
  auto session = NUVEX_TRY(internal_err(ctx.session_manager->get_session(request.session_id, true, token)));
  std::vector<conversation::Message> messages;
  if (session.conversation) messages = session.conversation->user_visible_messages();
  return custom_records::ExportSessionResponse{session::export_session_to_markdown(std::move(messages), session.name)};
}

AcpResult<custom_records::ImportSessionResponse> dispatch_import_session(const MethodContext& ctx, SessionTable&,
                                                                         Connection&,
                                                                         custom_records::ImportSessionRequest request,
                                                                         const acp_sdk::ClientConnection&,
                                                                         const base::CancellationToken& token) {
  const std::string json =
      NUVEX_TRY(internal_err(session::import_formats::convert_to_nuvex_session_json(request.input)));
  Json value = NUVEX_TRY(internal_err(base::parse_json(json)));
  session::Session record = NUVEX_TRY(internal_err(base::read_json_value<session::Session>(value)));
  const auto held = session::hold_back_imported_extensions(record);

  const auto& storage = ctx.session_manager->storage();
  // The row and its fields go in together; the messages follow.
  const session::Session created = NUVEX_TRY(internal_err(storage->create_session(
      record.working_dir, record.name, record.session_type, record.nuvex_mode,
      [&](session::SessionUpdateBuilder fields) { return imported_fields(record, std::move(fields)); }, token)));
  auto stored = [&]() -> base::Result<session::Session> {
    if (record.conversation) NUVEX_TRY(storage->replace_conversation(created.id, *record.conversation, token));
    return ctx.session_manager->get_session(created.id, true, token);
  }();
  if (!stored) {
    if (auto deleted = ctx.session_manager->delete_session(created.id, {}); !deleted)
      base::log::warn("Failed to delete a partly imported session",
                      {{"session_id", created.id}, {"error", deleted.error().full_message()}});
    return std::unexpected(internal_error_with_data(failure_text(stored.error())));
  }
  std::vector<std::string> warnings;
  for (const auto& extension : held) warnings.push_back(session::held_back_notice(extension));
  return custom_records::ImportSessionResponse{stored->id, stored->name,
                                               base::format_rfc3339_utc_offset(stored->updated_at),
                                               stored->message_count, std::move(warnings)};
}

}  // namespace nuvex::acp
