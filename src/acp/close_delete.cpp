#include "acp/close_delete.hpp"

#include "acp/agent.hpp"
#include "base/log.hpp"

namespace nuvex::acp {

AcpResult<acp_sdk::CloseSessionResponse> NuvexAcpAgent::on_close_session(const acp_sdk::CloseSessionRequest& request,
                                                                         const base::CancellationToken&) {
  const std::string& id = request.session_id;
  // Nothing is looked up first: an unknown or already closed id runs the
  // same steps and succeeds.
  mark_session_closed(id);
  if (active_runs_) active_runs_->cancel_agent_run(id);
  if (live_voice_) live_voice_->stop_session_interaction(id);
  remove_acp_session(id);
  if (agent_manager_) agent_manager_->remove_session_if_loaded(id);
  base::log::info("ACP session closed", {{"session_id", id}});
  return acp_sdk::CloseSessionResponse{};
}

AcpResult<acp_sdk::DeleteSessionResponse> NuvexAcpAgent::on_delete_session(const acp_sdk::DeleteSessionRequest& request,
                                                                           const base::CancellationToken& token) {
  const std::string& id = request.session_id;
  if (active_runs_) active_runs_->cancel_agent_run(id);
  if (live_voice_) live_voice_->stop_session_interaction(id);
  if (!session_manager_) return std::unexpected(internal_error_with_data("Session not found"));
  NUVEX_TRY(internal_err(session_manager_->delete_session(id, token)));
  remove_acp_session(id);
  if (agent_manager_) agent_manager_->remove_session_if_loaded(id);
  return acp_sdk::DeleteSessionResponse{};
}

}  // namespace nuvex::acp
