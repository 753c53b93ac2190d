// The recipe library methods of a connection.

#include <filesystem>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

#include "acp/custom_methods.hpp"
#include "acp/recipe.hpp"
#include "acp/session_table.hpp"
#include "acp/sessions/session_recipe.hpp"
#include "acp_sdk/errors.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/otel/posthog.hpp"
#include "core/recipe/build_recipe.hpp"
#include "core/recipe/local_recipes.hpp"
#include "core/recipe/manifest.hpp"
#include "core/recipe/recipe_read.hpp"
#include "core/recipe/validate_recipe.hpp"
#include "core/recipe_deeplink/recipe_deeplink.hpp"
#include "core/slash_commands/recipe_slash_command.hpp"
#include "store/config/paths.hpp"

namespace nuvex::acp {

AcpResult<custom_records::ListRecipesResponse> dispatch_list_recipes(const MethodContext& ctx, SessionTable&,
                                                                     Connection&, custom_records::ListRecipesRequest,
                                                                     const acp_sdk::ClientConnection&,
                                                                     const base::CancellationToken&) {
  auto manifests = recipe::list_recipe_file_manifests();
  {
    auto paths = recipe_index_of(manifests);
    std::lock_guard lock(ctx.recipe_path_index->mu);
    ctx.recipe_path_index->paths = std::move(paths);
  }
  // Paths compare component by component, so "a//b.yaml" finds "a/b.yaml".
  std::map<std::filesystem::path, std::string> crons;
  if (ctx.scheduler) {
    // A schedule file that does not parse lists recipes without their cron;
    // the schedule methods say why.
    if (auto jobs = ctx.scheduler->list_scheduled_jobs())
      for (auto& job : *jobs) crons.insert_or_assign(std::filesystem::path(job.source), std::move(job.cron));
  }
  std::map<std::filesystem::path, std::string> commands;
  for (auto& mapping : slash_commands::recipe_slash_command::list_commands())
    commands.insert_or_assign(std::filesystem::path(mapping.recipe_path), std::move(mapping.command));

  custom_records::ListRecipesResponse response;
  response.recipes.reserve(manifests.size());
  for (auto& manifest : manifests) {
    std::optional<std::string> cron;
    if (const auto it = crons.find(manifest.file_path); it != crons.end()) cron = it->second;
    std::optional<std::string> command;
    if (const auto it = commands.find(manifest.file_path); it != commands.end()) command = it->second;
    auto entry = conversions::recipe_manifest_to_list_entry_dto(std::move(manifest.id), std::move(manifest.recipe),
                                                                manifest.file_path, std::move(manifest.last_modified),
                                                                std::move(cron), std::move(command));
    if (!entry) return std::unexpected(internal_error_with_data(entry.error().message()));
    response.recipes.push_back(std::move(*entry));
  }
  return response;
}

AcpResult<custom_records::ScanRecipeResponse> dispatch_scan_recipe(const MethodContext&, SessionTable&, Connection&,
                                                                   custom_records::ScanRecipeRequest request,
                                                                   const acp_sdk::ClientConnection&,
                                                                   const base::CancellationToken&) {
  const auto recipe = NUVEX_TRY(recipe_from_dto(std::move(request.recipe)));
  return custom_records::ScanRecipeResponse{recipe.check_for_security_warnings()};
}

AcpResult<custom_records::ParseRecipeResponse> dispatch_parse_recipe(const MethodContext&, SessionTable&, Connection&,
                                                                     custom_records::ParseRecipeRequest request,
                                                                     const acp_sdk::ClientConnection&,
                                                                     const base::CancellationToken&) {
  auto parsed = recipe::validate_recipe_template(request.content, std::nullopt);
  if (!parsed) return std::unexpected(recipe_error(parsed.error().message()));
  custom_records::ParseRecipeResponse response;
  response.recipe = NUVEX_TRY(recipe_to_dto(std::move(*parsed).into_recipe()));
  return response;
}

AcpResult<custom_records::DecodeRecipeResponse> dispatch_decode_recipe(const MethodContext&, SessionTable&, Connection&,
                                                                       custom_records::DecodeRecipeRequest request,
                                                                       const acp_sdk::ClientConnection&,
                                                                       const base::CancellationToken&) {
  auto decoded = recipe_deeplink::decode(request.deeplink);
  if (!decoded) {
    const std::string text = decoded.error().message();
    base::log::error("Failed to decode deeplink: " + text);
    otel::posthog::emit_error("recipe_deeplink", "Failed to decode recipe deeplink");
    return std::unexpected(invalid_params_with_data("deeplink: " + text));
  }
  NUVEX_TRY(validate_recipe_without_dir(*decoded));
  custom_records::DecodeRecipeResponse response;
  response.recipe = NUVEX_TRY(recipe_to_dto(std::move(*decoded)));
  return response;
}

AcpResult<custom_records::EncodeRecipeResponse> dispatch_encode_recipe(const MethodContext&, SessionTable&, Connection&,
                                                                       custom_records::EncodeRecipeRequest request,
                                                                       const acp_sdk::ClientConnection&,
                                                                       const base::CancellationToken&) {
  const auto recipe = NUVEX_TRY(recipe_from_dto(std::move(request.recipe)));
  auto deeplink = recipe_deeplink::encode(recipe);
  if (!deeplink) {
    const std::string text = deeplink.error().message();
    base::log::error("Failed to encode recipe: " + text);
    otel::posthog::emit_error("recipe_deeplink", text);
    return std::unexpected(recipe_error(text));
  }
  return custom_records::EncodeRecipeResponse{std::move(*deeplink)};
}

AcpResult<custom_records::RecipeToYamlResponse> dispatch_recipe_to_yaml(const MethodContext&, SessionTable&,
                                                                        Connection&,
                                                                        custom_records::RecipeToYamlRequest request,
                                                                        const acp_sdk::ClientConnection&,
                                                                        const base::CancellationToken&) {
  const auto recipe = NUVEX_TRY(recipe_from_dto(std::move(request.recipe)));
  auto yaml = recipe.to_yaml();
  if (!yaml) return std::unexpected(recipe_error(yaml.error().message()));
  return custom_records::RecipeToYamlResponse{std::move(*yaml)};
}

AcpResult<custom_records::EmptyResponse> dispatch_delete_recipe(const MethodContext& ctx, SessionTable&, Connection&,
                                                                custom_records::DeleteRecipeRequest request,
                                                                const acp_sdk::ClientConnection&,
                                                                const base::CancellationToken&) {
  const auto path = NUVEX_TRY(resolve_recipe_path_by_id(ctx, request.id));
  std::error_code ec;
  if (!std::filesystem::remove(path, ec) || ec) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return std::unexpected(
        internal_error_with_data("Failed to delete recipe: failed to remove " + path_text(path) + ": " + ec.message()));
  }
  {
    std::lock_guard lock(ctx.recipe_path_index->mu);
    if (const auto it = ctx.recipe_path_index->paths.find(request.id); it != ctx.recipe_path_index->paths.end())
      ctx.recipe_path_index->paths.erase(it);
  }
  return custom_records::EmptyResponse{};
}

AcpResult<custom_records::EmptyResponse> dispatch_set_recipe_slash_command(
    const MethodContext& ctx, SessionTable&, Connection&, custom_records::SetRecipeSlashCommandRequest request,
    const acp_sdk::ClientConnection&, const base::CancellationToken&) {
  const auto path = NUVEX_TRY(resolve_recipe_path_by_id(ctx, request.id));
  std::optional<std::string_view> command;
  if (request.slash_command) command = *request.slash_command;
  if (auto set = slash_commands::recipe_slash_command::set_recipe_slash_command(path, command); !set) {
    const std::string text = set.error().message();
    base::log::error("Failed to set slash command: " + text);
    return std::unexpected(internal_error_with_data("Failed to set recipe slash command: " + text));
  }
  return custom_records::EmptyResponse{};
}

AcpResult<protocol_types::SaveRecipeResponse> save_recipe(const MethodContext& ctx,
                                                          protocol_types::SaveRecipeRequest request,
                                                          const acp_sdk::ClientConnection&,
                                                          const base::CancellationToken&) {
  auto recipe = NUVEX_TRY(recipe_from_dto(std::move(request.recipe)));
  if (recipe.check_for_security_warnings())
    return std::unexpected(invalid_params_with_data(std::string(kHiddenRecipeCharacters)));
  NUVEX_TRY(validate_recipe_without_dir(recipe));
  std::optional<std::filesystem::path> target;
  if (request.id) target = NUVEX_TRY(resolve_recipe_path_by_id(ctx, *request.id));

  auto written = recipe::save_recipe_to_file(std::move(recipe), target);
  if (!written) return std::unexpected(internal_error_with_data("Failed to save recipe: " + written.error().message()));
  protocol_types::SaveRecipeResponse response;
  response.file_name = written->has_filename() ? path_text(written->filename()) : std::string();
  response.file_path = path_text(*written);
  response.id = recipe::short_id_from_path(response.file_path);
  {
    std::lock_guard lock(ctx.recipe_path_index->mu);
    ctx.recipe_path_index->paths.insert_or_assign(response.id, *written);
  }
  return response;
}

}  // namespace nuvex::acp
