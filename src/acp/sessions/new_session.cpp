#include "acp/sessions/new_session.hpp"

#include <utility>

#include "acp/activation.hpp"
#include "acp/response_builder.hpp"
#include "acp/session_table.hpp"
#include "acp/sessions/session_recipe.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "providers/init/create.hpp"
#include "providers/model_setup.hpp"
#include "store/config/config.hpp"

namespace nuvex::acp {

namespace new_session {

AcpResult<session::SessionType> session_type_from_meta(const std::optional<base::Json>& meta) {
  if (meta && meta->is_object()) {
    if (auto it = meta->find("hidden"); it != meta->end() && !it->is_null()) {
      if (!it->is_boolean()) return std::unexpected(invalid_params_with_data("hidden must be a boolean"));
      if (it->get<bool>()) return session::SessionType::Hidden;
    }
  }
  auto client = NUVEX_TRY(meta_string(meta, "client"));
  return client ? session::SessionType::User : session::SessionType::Acp;
}

AcpResult<MetaFields> new_session_meta_fields(const std::optional<base::Json>& meta,
                                              const std::optional<std::string>& recipe_title) {
  MetaFields fields;
  fields.project_id = NUVEX_TRY(meta_string(meta, "projectId"));
  auto title = NUVEX_TRY(meta_string(meta, "sessionTitle"));
  if (title && !recipe_title) {
    auto trimmed = base::trim_white_space(*title);
    if (!trimmed.empty()) fields.session_title = std::string(trimmed);
  }
  return fields;
}

AcpResult<std::optional<std::vector<protocol_types::NuvexExtension>>> meta_nuvex_extensions(
    const std::optional<base::Json>& meta) {
  if (!meta || !meta->is_object()) return std::nullopt;
  auto it = meta->find("enabledExtensions");
  if (it == meta->end() || it->is_null()) return std::nullopt;
  auto read = base::read_json_value<std::vector<protocol_types::NuvexExtension>>(*it);
  if (!read) return std::unexpected(invalid_params_with_data("enabledExtensions: " + read.error().message()));
  return std::move(*read);
}

std::optional<std::string> recipe_title(const recipe::Recipe* recipe) {
  if (!recipe) return std::nullopt;
  const auto trimmed = base::trim_white_space(recipe->title);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string session_name(const MetaFields& fields, const std::optional<std::string>& recipe_title) {
  if (recipe_title) return *recipe_title;
  return fields.session_title.value_or("New Chat");
}

AcpResult<ProviderAndModel> provider_with_default_model(std::string provider) {
  auto entry = providers::init::get_from_registry(provider);
  if (!entry) {
    return std::unexpected(
        invalid_params_with_data("Unknown provider '" + provider + "': " + failure_text(entry.error())));
  }
  auto model_config = NUVEX_TRY(internal_err_ctx(
      providers::model_config_from_user_config(provider, entry->metadata.default_model), "Failed to resolve model"));
  return ProviderAndModel{std::move(provider), std::move(model_config)};
}

AcpResult<ProviderAndModel> resolve_provider_and_model(const std::optional<base::Json>& meta) {
  auto given = NUVEX_TRY(meta_string(meta, "provider"));
  if (!given) return resolve_default_provider_model_config();
  return provider_with_default_model(std::move(*given));
}

}  // namespace new_session

AcpResult<acp_sdk::NewSessionResponse> create_session(const MethodContext& ctx, SessionTable& table, Connection& client,
                                                      const acp_sdk::NewSessionRequest& request,
                                                      const acp_sdk::ClientConnection& connection,
                                                      const base::CancellationToken& token) {
  const std::filesystem::path working_dir = ctx.session_cwd ? *ctx.session_cwd : std::filesystem::path(request.cwd);
  NUVEX_TRY(validate_absolute_cwd(working_dir));
  const auto type = NUVEX_TRY(new_session::session_type_from_meta(request.meta));
  const auto mode = config::Config::global().get_nuvex_mode().value_or(conversation::NuvexMode::Auto);
  auto recipe = NUVEX_TRY(resolve_recipe_from_meta(ctx, request.meta));
  const auto title = new_session::recipe_title(recipe ? &recipe->recipe : nullptr);
  const auto fields = NUVEX_TRY(new_session::new_session_meta_fields(request.meta, title));

  if (!ctx.session_manager)
    return std::unexpected(internal_error_with_data("Failed to create session: no session store"));
  if (recipe) {
    // The recipe's values may have to come from the client, which is asked
    // with the new session's id: the row comes first, the settings after.
    auto created = NUVEX_TRY(internal_err_ctx(
        ctx.session_manager->create_session(working_dir, new_session::session_name(fields, title), type, mode, token),
        "Failed to create session"));
    auto response = finish_recipe_session_setup(ctx, table, client, connection, created, request, std::move(*recipe),
                                                fields, token);
    if (!response) cleanup_failed_new_session(ctx, table, created.id);
    return response;
  }
  // Provider, model and extensions go into the row with its insert: one
  // commit, and no row stored for a request refused here.
  auto settled = NUVEX_TRY(new_session::resolve_provider_and_model(request.meta));
  auto requested = NUVEX_TRY(new_session::meta_nuvex_extensions(request.meta));
  auto extension_data = NUVEX_TRY(build_enabled_extensions_data(ctx, config::Config::global(), session::Session{},
                                                                request.mcp_servers, requested, std::nullopt));
  auto initial = [&](session::SessionUpdateBuilder update) {
    update = std::move(update)
                 .provider_name(settled.provider)
                 .model_config(settled.model_config)
                 .extension_data(extension_data);
    if (fields.project_id) update = std::move(update).project_id(fields.project_id);
    if (fields.session_title) update = std::move(update).user_provided_name(*fields.session_title);
    return update;
  };
  auto created =
      NUVEX_TRY(internal_err_ctx(ctx.session_manager->create_session(
                                     working_dir, new_session::session_name(fields, title), type, mode, initial, token),
                                 "Failed to create session"));

  auto response = finish_new_session_setup(ctx, table, connection, created, token);
  if (!response) cleanup_failed_new_session(ctx, table, created.id);
  return response;
}

AcpResult<acp_sdk::NewSessionResponse> finish_new_session_setup(const MethodContext& ctx, SessionTable& table,
                                                                const acp_sdk::ClientConnection& connection,
                                                                const session::Session& created,
                                                                const base::CancellationToken& token,
                                                                const recipe::Recipe* recipe) {
  // `created` is the row as this request stored it (for a recipe, read back
  // after its settings went in).
  auto prepared = NUVEX_TRY(table.activate_acp_session(connection, created, /*fresh=*/true));
  if (recipe) NUVEX_TRY(apply_recipe(prepared.agent, *recipe));
  auto session = NUVEX_TRY(table.reload_session(created.id, token));
  const auto support = response_builder::agent_thinking_effort_support(*prepared.agent);
  auto setup = NUVEX_TRY(response_builder::build_session_setup_config(ctx.provider_inventory.get(), session, support));

  acp_sdk::NewSessionResponse response;
  response.session_id = session.id;
  response.modes = std::move(setup.modes);
  response.config_options = std::move(setup.config_options);
  response.meta = response_builder::session_response_meta(session, prepared.extension_results);
  return response;
}

void cleanup_failed_new_session(const MethodContext& ctx, SessionTable& table, const std::string& session_id,
                                std::string_view failure_log) {
  // Not the request's token: a cancelled request must not leave its row.
  if (auto deleted = ctx.session_manager->delete_session(session_id, base::CancellationToken{}); !deleted) {
    base::log::warn(failure_log, {{"session_id", session_id}, {"error", deleted.error().message()}});
  }
  table.remove_acp_session(session_id);
  if (ctx.agent_manager) ctx.agent_manager->remove_session_if_loaded(session_id);
}

}  // namespace nuvex::acp
