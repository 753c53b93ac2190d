#include "acp/sessions/close_delete.hpp"

#include "acp/session_table.hpp"
#include "base/log.hpp"

namespace nuvex::acp {

AcpResult<acp_sdk::CloseSessionResponse> close_session(const MethodContext& ctx, SessionTable& table,
                                                       const acp_sdk::CloseSessionRequest& request,
                                                       const base::CancellationToken& token) {
  const std::string& id = request.session_id;
  // Nothing is looked up first: an unknown or already closed id runs the
  // same steps and succeeds.
  table.mark_session_closed(id);
  if (ctx.active_runs) ctx.active_runs->cancel_agent_run(id);
  if (ctx.live_voice) ctx.live_voice->stop_session_interaction(id, token);
  table.remove_acp_session(id);
  if (ctx.agent_manager) ctx.agent_manager->remove_session_if_loaded(id);
  base::log::info("ACP session closed", {{"session_id", id}});
  return acp_sdk::CloseSessionResponse{};
}

AcpResult<acp_sdk::DeleteSessionResponse> delete_session(const MethodContext& ctx, SessionTable& table,
                                                         const acp_sdk::DeleteSessionRequest& request,
                                                         const base::CancellationToken& token) {
  const std::string& id = request.session_id;
  if (ctx.active_runs) ctx.active_runs->cancel_agent_run(id);
  // The interaction stores its last words as it ends; they must land before
  // the session goes, not in a session that is no longer there.
  if (ctx.live_voice) ctx.live_voice->stop_session_interaction(id, token);
  if (!ctx.session_manager) return std::unexpected(internal_error_with_data("Session not found"));
  NUVEX_TRY(internal_err(ctx.session_manager->delete_session(id, token)));
  table.remove_acp_session(id);
  if (ctx.agent_manager) ctx.agent_manager->remove_session_if_loaded(id);
  return acp_sdk::DeleteSessionResponse{};
}

}  // namespace nuvex::acp
