// A new session started from a recipe: the recipe named by a deep link or a
// stored recipe's id, its parameter values (asked of the client when it
// takes such requests), the provider and model its settings name, and the
// row's settings written in one update before the agent is activated.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "acp/recipe.hpp"
#include "acp/session_extensions.hpp"
#include "acp/session_table.hpp"
#include "acp/sessions/new_session.hpp"
#include "acp/sessions/session_recipe.hpp"
#include "base/record.hpp"
#include "core/recipe/local_recipes.hpp"
#include "core/recipe/manifest.hpp"
#include "core/recipe_deeplink/recipe_deeplink.hpp"
#include "providers/model_setup.hpp"
#include "store/config/config.hpp"

namespace nuvex::acp {

namespace {

AcpResult<provider_types::ModelConfig> model_config_from_recipe_settings(std::string_view provider,
                                                                         std::string_view model) {
  return internal_err_ctx(providers::model_config_from_user_config(provider, model),
                          "Failed to build model config from recipe settings");
}

// The recipe's settings first: its provider, else `_meta` "provider"; its
// model, else the provider's default one.
AcpResult<ProviderAndModel> resolve_recipe_provider_and_model(const recipe::Recipe& recipe,
                                                              const std::optional<Json>& meta) {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  if (recipe.settings) {
    provider = recipe.settings->nuvex_provider;
    model = recipe.settings->nuvex_model;
  }
  if (!provider) provider = NUVEX_TRY(meta_string(meta, "provider"));
  if (provider && model) {
    auto config = NUVEX_TRY(model_config_from_recipe_settings(*provider, *model));
    return ProviderAndModel{std::move(*provider), std::move(config)};
  }
  if (provider) return new_session::provider_with_default_model(std::move(*provider));
  if (!model) return resolve_default_provider_model_config();
  auto configured = config::Config::global().get_nuvex_provider();
  if (!configured)
    return std::unexpected(internal_error_with_data("Failed to resolve provider: " + configured.error().display()));
  auto config = NUVEX_TRY(model_config_from_recipe_settings(*configured, *model));
  return ProviderAndModel{std::move(*configured), std::move(config)};
}

std::filesystem::path global_library_dir() { return recipe::get_recipe_library_dir(true); }

}  // namespace

AcpResult<std::optional<NewSessionRecipe>> resolve_recipe_from_meta(const MethodContext& ctx,
                                                                    const std::optional<Json>& meta) {
  std::optional<NewSessionRecipe> found;
  if (auto deeplink = NUVEX_TRY(meta_string(meta, "recipeDeeplink"))) {
    auto decoded = recipe_deeplink::decode(*deeplink);
    if (!decoded) return std::unexpected(invalid_params_with_data("recipeDeeplink: " + decoded.error().message()));
    found = NewSessionRecipe{std::move(*decoded), global_library_dir()};
  } else if (auto id = NUVEX_TRY(meta_string(meta, "recipeId"))) {
    const auto path = NUVEX_TRY(resolve_recipe_path_by_id(ctx, *id));
    auto loaded = NUVEX_TRY(internal_err_ctx(recipe::load_recipe_from_path(path), "Failed to load recipe"));
    found = NewSessionRecipe{std::move(loaded), path.has_parent_path() ? path.parent_path() : global_library_dir()};
  } else {
    return std::optional<NewSessionRecipe>();
  }
  NUVEX_TRY(validate_recipe(found->recipe, found->dir));
  return found;
}

AcpResult<RenderedRecipe> request_recipe_params(Connection& client, const acp_sdk::ClientConnection& connection,
                                                const std::string& session_id, const NewSessionRecipe& recipe,
                                                const std::optional<Json>& meta, const base::CancellationToken& token) {
  const auto scope = NUVEX_TRY(meta_string(meta, "recipeParameterScopeId"));
  const bool has_parameters = recipe.recipe.parameters && !recipe.recipe.parameters->empty();
  if (!has_parameters || !client.recipe_parameter_requests()) {
    auto rendered = NUVEX_TRY(render_recipe(recipe.recipe, recipe.dir, {}));
    if (!rendered)
      return std::unexpected(invalid_params_with_data(
          "recipe requires parameters but the client does not support recipeParameterRequests"));
    return RenderedRecipe{std::move(*rendered), std::nullopt};
  }

  protocol_types::RequestRecipeParams params;
  params.session_id = session_id;
  params.parameters =
      NUVEX_TRY(recipe_to_dto(recipe.recipe)).parameters.value_or(std::vector<protocol_types::RecipeParameterDto>{});
  params.parameter_scope_id = scope;
  auto answer = connection.request(protocol_types::kRequestRecipeParamsMethod, base::to_json_value(params), token);
  if (!answer) {
    if (answer.error().kind == jsonrpc::CallError::Kind::Remote) return std::unexpected(answer.error().remote);
    return std::unexpected(internal_error_with_data("recipe params request was dropped"));
  }
  auto response = base::read_json_value<protocol_types::RecipeParamsResponse>(*answer);
  if (!response)
    return std::unexpected(internal_error_with_data("Invalid recipe params response: " + response.error().message()));
  if (response->action == protocol_types::RecipeParamsAction::Cancel)
    return std::unexpected(recipe_params_cancelled_error());
  auto rendered = NUVEX_TRY(render_recipe(recipe.recipe, recipe.dir, response->values));
  if (!rendered) return std::unexpected(invalid_params_with_data("recipe still missing required parameters"));
  return RenderedRecipe{std::move(*rendered), std::move(response->values)};
}

AcpResult<acp_sdk::NewSessionResponse> finish_recipe_session_setup(
    const MethodContext& ctx, SessionTable& table, Connection& client, const acp_sdk::ClientConnection& connection,
    const session::Session& created, const acp_sdk::NewSessionRequest& request, NewSessionRecipe recipe,
    const new_session::MetaFields& fields, const base::CancellationToken& token) {
  auto rendered = NUVEX_TRY(request_recipe_params(client, connection, created.id, recipe, request.meta, token));
  auto settled = NUVEX_TRY(resolve_recipe_provider_and_model(rendered.recipe, request.meta));
  auto requested = NUVEX_TRY(new_session::meta_nuvex_extensions(request.meta));
  auto extension_data = NUVEX_TRY(build_enabled_extensions_data(
      ctx, config::Config::global(), created, request.mcp_servers, requested, rendered.recipe.extensions));
  auto update = ctx.session_manager->update(created.id)
                    .provider_name(settled.provider)
                    .model_config(settled.model_config)
                    .extension_data(std::move(extension_data))
                    .recipe(to_json(rendered.recipe));
  if (rendered.values) update = std::move(update).user_recipe_values(rendered.values);
  if (fields.project_id) update = std::move(update).project_id(fields.project_id);
  if (fields.session_title) update = std::move(update).user_provided_name(*fields.session_title);
  NUVEX_TRY(internal_err_ctx(std::move(update).apply(token), "Failed to update session"));

  auto session = NUVEX_TRY(table.reload_session(created.id, token));
  return finish_new_session_setup(ctx, table, connection, session, token, &rendered.recipe);
}

}  // namespace nuvex::acp
