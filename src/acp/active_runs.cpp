// Starting and ending a session's active run on this connection.

#include <utility>

#include "acp/run_guard.hpp"
#include "acp/session_table.hpp"
#include "acp_sdk/errors.hpp"
#include "core/execution/manager.hpp"

namespace nuvex::acp {

AcpResult<void> SessionTable::start_active_run(const std::string& session_id, std::string run_id,
                                               base::CancellationToken token, std::shared_ptr<agents::Agent> agent) {
  if (is_session_closed(session_id))
    return std::unexpected(acp_sdk::resource_not_found("Session not found: " + session_id));
  auto started =
      context_->active_runs->start_prompt_run(session_id, std::move(run_id), std::move(token), std::move(agent));
  if (started) return {};
  if (started.error().kind == execution::RunConflict::Kind::Busy)
    return std::unexpected(invalid_params_with_data("session already has active run `" + started.error().run_id +
                                                    "`; use _nuvex/unstable/session/steer"));
  return std::unexpected(invalid_params_with_data("session already has an active Live run"));
}

void SessionTable::clear_active_run(const std::string& session_id, std::string_view run_id) {
  (void)remove_run_and_discard_steers(*context_->active_runs, *steer_locks_, session_id, run_id);
  if (!is_session_closed(session_id)) return;
  // The session was closed while its turn ran: finish the removal that the
  // close could not complete while the run held the agent.
  (void)remove_acp_session(session_id);
  context_->agent_manager->remove_session_if_loaded(session_id);
}

ActiveRunDropGuard SessionTable::active_run_guard(std::string session_id, std::string run_id,
                                                  base::CancellationToken token) const {
  return ActiveRunDropGuard(std::move(session_id), std::move(run_id), context_->active_runs, steer_locks_,
                            std::move(token));
}

}  // namespace nuvex::acp
