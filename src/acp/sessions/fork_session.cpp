#include "acp/sessions/fork_session.hpp"

#include <limits>
#include <utility>

#include "acp/activation.hpp"
#include "acp/response_builder.hpp"
#include "acp/session_table.hpp"
#include "acp/sessions/new_session.hpp"
#include "acp/sessions/session_recipe.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"

namespace nuvex::acp {

AcpResult<std::optional<std::int64_t>> fork_session::conversation_before_from_meta(
    const std::optional<base::Json>& meta) {
  if (!meta || !meta->is_object()) return std::nullopt;
  auto it = meta->find("conversationBefore");
  if (it == meta->end() || it->is_null()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  }
  return std::unexpected(invalid_params_with_data("conversationBefore must be an integer timestamp"));
}

std::string fork_session::copy_name(const std::string& source_name) {
  if (base::trim_white_space(source_name).empty()) return "(copy)";
  return source_name + " (copy)";
}

AcpResult<acp_sdk::ForkSessionResponse> fork_acp_session(const MethodContext& ctx, SessionTable& table,
                                                         const acp_sdk::ForkSessionRequest& request,
                                                         const acp_sdk::ClientConnection& connection,
                                                         const base::CancellationToken& token) {
  const auto before = NUVEX_TRY(fork_session::conversation_before_from_meta(request.meta));
  if (!ctx.session_manager) return std::unexpected(internal_error_with_data("Session not found"));
  auto source = NUVEX_TRY(internal_err(ctx.session_manager->get_session(request.session_id, false, token)));
  const std::filesystem::path working_dir = ctx.session_cwd ? *ctx.session_cwd : std::filesystem::path(request.cwd);
  NUVEX_TRY(validate_absolute_cwd(working_dir));

  auto copy = NUVEX_TRY(
      internal_err(ctx.session_manager->copy_session(request.session_id, fork_session::copy_name(source.name), token)));
  auto forked = finish_fork(ctx, table, connection, copy.id, request, before, working_dir, token);
  // A copy that cannot be opened is no use to anyone: it goes again, with
  // whatever was bound to it.
  if (!forked) cleanup_failed_new_session(ctx, table, copy.id, "Failed to delete forked session during cleanup");
  return forked;
}

AcpResult<acp_sdk::ForkSessionResponse> finish_fork(
    const MethodContext& ctx, SessionTable& table, const acp_sdk::ClientConnection& connection,
    const std::string& copy_id, const acp_sdk::ForkSessionRequest& request, std::optional<std::int64_t> before,
    const std::filesystem::path& working_dir, const base::CancellationToken& token) {
  if (before) NUVEX_TRY(internal_err(ctx.session_manager->truncate_conversation(copy_id, *before, token)));
  auto session = NUVEX_TRY(internal_err(ctx.session_manager->get_session(copy_id, true, token)));
  session = NUVEX_TRY(table.prepare_session_for_activation(session, working_dir, request.mcp_servers, true, token));

  auto prepared = NUVEX_TRY(table.prepare_acp_session_agent(connection, session));
  NUVEX_TRY(apply_session_recipe(prepared.agent, session));
  table.register_acp_session_agent(copy_id, prepared.agent);
  auto provider =
      NUVEX_TRY(internal_err_ctx(prepared.agent->get_provider(), "Failed to get provider while forking ACP session"));
  resume_saved_provider_session(*provider, session.conversation, token);
  const auto support = response_builder::agent_thinking_effort_support(*prepared.agent);

  auto meta = response_builder::session_meta(session);
  meta["extensionResults"] =
      response_builder::session_response_meta(session, prepared.extension_results)["extensionResults"];
  auto setup = NUVEX_TRY(response_builder::build_session_setup_config(ctx.provider_inventory.get(), session, support));

  acp_sdk::ForkSessionResponse response;
  response.session_id = copy_id;
  response.modes = std::move(setup.modes);
  response.config_options = std::move(setup.config_options);
  response.meta = std::move(meta);
  return response;
}

}  // namespace nuvex::acp
