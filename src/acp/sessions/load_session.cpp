#include "acp/sessions/load_session.hpp"

#include <utility>

#include "acp/activation.hpp"
#include "acp/response_builder.hpp"
#include "acp/session_table.hpp"
#include "acp/sessions/session_recipe.hpp"
#include "acp/turn/prompt.hpp"
#include "acp_sdk/errors.hpp"
#include "acp_sdk/types/log_form.hpp"
#include "base/log.hpp"

namespace nuvex::acp {

std::optional<std::uint64_t> load_session::replay_tail_from_meta(const std::optional<base::Json>& meta) {
  if (!meta || !meta->is_object()) return std::nullopt;
  auto it = meta->find("replayTail");
  if (it == meta->end()) return std::nullopt;
  std::uint64_t tail = 0;
  if (it->is_number_unsigned()) {
    tail = it->get<std::uint64_t>();
  } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    tail = static_cast<std::uint64_t>(it->get<std::int64_t>());
  } else {
    return std::nullopt;
  }
  if (tail == 0) return std::nullopt;
  return tail;
}

namespace {

// Pending tool confirmations of the stored conversation are asked again,
// or, with the state machine, the interrupted turn is taken up.
AcpResult<void> handle_pending_tool_confirmations(SessionTable& table, const acp_sdk::ClientConnection& connection,
                                                  const std::shared_ptr<agents::Agent>& agent,
                                                  const session::Session& session) {
  return start_resumed_state_machine_turn(table, session, connection, agent);
}

}  // namespace

AcpResult<acp_sdk::LoadSessionResponse> load_acp_session(const MethodContext& ctx, SessionTable& table,
                                                         Connection& client, const acp_sdk::LoadSessionRequest& request,
                                                         const acp_sdk::ClientConnection& connection,
                                                         const base::CancellationToken& token) {
  auto loaded = handle_load_session(ctx, table, client, request, connection, token);
  if (!loaded) {
    base::log::error("ACP load_session failed", {{"session_id", request.session_id},
                                                 {"error", base::to_compact(jsonrpc::to_json(loaded.error()))}});
  }
  return loaded;
}

AcpResult<acp_sdk::LoadSessionResponse> handle_load_session(const MethodContext& ctx, SessionTable& table,
                                                            Connection& client,
                                                            const acp_sdk::LoadSessionRequest& request,
                                                            const acp_sdk::ClientConnection& connection,
                                                            const base::CancellationToken& token) {
  // The log form writes "***" for MCP server environment and header values.
  base::log::debug("load session request", {{"args", base::to_compact(acp_sdk::log_form(request))}});
  const std::string& id = request.session_id;
  if (!ctx.session_manager) return std::unexpected(session_not_found(id));
  auto stored = ctx.session_manager->get_session(id, true, token);
  if (!stored) return std::unexpected(session_not_found(id));

  const std::filesystem::path working_dir = ctx.session_cwd ? *ctx.session_cwd : std::filesystem::path(request.cwd);
  NUVEX_TRY(validate_absolute_cwd(working_dir));
  auto session =
      NUVEX_TRY(table.prepare_session_for_activation(*stored, working_dir, request.mcp_servers, true, token));

  const auto skipped = NUVEX_TRY(load_session::replay_conversation_to_client(
      connection, session, client.custom_notifications(), client.tool_call_label_enrichment(),
      load_session::replay_tail_from_meta(request.meta)));

  auto prepared = NUVEX_TRY(table.prepare_acp_session_agent(connection, session));
  NUVEX_TRY(apply_session_recipe(prepared.agent, session));
  table.register_acp_session_agent(id, prepared.agent);
  auto provider =
      NUVEX_TRY(internal_err_ctx(prepared.agent->get_provider(), "Failed to get provider while loading ACP session"));
  resume_saved_provider_session(*provider, session.conversation, token);

  session = NUVEX_TRY(internal_err_ctx(ctx.session_manager->get_session(id, true, token), "Failed to reload session"));
  NUVEX_TRY(internal_err_ctx(prepared.agent->update_extension_working_dir(id, session.working_dir),
                             "Failed to update extension working directory"));

  const auto support = response_builder::agent_thinking_effort_support(*prepared.agent);
  auto setup = NUVEX_TRY(response_builder::build_session_setup_config(ctx.provider_inventory.get(), session, support));
  acp_sdk::LoadSessionResponse response;
  response.modes = std::move(setup.modes);
  response.config_options = std::move(setup.config_options);
  auto meta = response_builder::session_response_meta(session, prepared.extension_results);
  if (skipped > 0) meta["replaySkipped"] = skipped;
  response.meta = std::move(meta);

  NUVEX_TRY(handle_pending_tool_confirmations(table, connection, prepared.agent, session));
  table.unmark_session_closed(id);
  return response;
}

}  // namespace nuvex::acp
