// Steering a running turn: `_nuvex/unstable/session/steer` checks that the
// client names the session's active run and queues its prompt on that run's
// agent. The check and the queueing hold the session's steer lock, which
// the end of a run holds too, so a steer either lands in the turn it named
// or is refused.

#include "acp/turn/steer.hpp"

#include <mutex>
#include <utility>

#include "acp/custom_methods.hpp"
#include "acp/run_guard.hpp"
#include "acp/send_error.hpp"
#include "acp/session_table.hpp"
#include "acp/turn/prompt.hpp"
#include "base/uuid.hpp"

namespace nuvex::acp {

base::Expected<void, jsonrpc::ErrorObject> send_queued_steer_update(const acp_sdk::ClientConnection& connection,
                                                                    const std::string& session_id,
                                                                    const std::string& message_id,
                                                                    const std::string& run_id) {
  base::Json queued = base::Json::object();
  queued["messageId"] = message_id;
  queued["runId"] = run_id;
  acp_sdk::SessionInfoUpdate update;
  update.meta = base::Json{{"nuvex", base::Json{{"queuedSteer", std::move(queued)}}}};
  return sent(connection.session_update(acp_sdk::SessionNotification{session_id, std::move(update), std::nullopt}));
}

AcpResult<custom_records::SteerSessionResponse> dispatch_steer_session(const MethodContext& ctx, SessionTable& table,
                                                                       Connection&,
                                                                       custom_records::SteerSessionRequest request,
                                                                       const acp_sdk::ClientConnection& connection,
                                                                       const base::CancellationToken&) {
  if (request.prompt.empty()) return std::unexpected(invalid_params_with_data("prompt must not be empty"));
  if (request.expected_run_id.empty())
    return std::unexpected(invalid_params_with_data("expectedRunId must not be empty"));

  auto message = convert_acp_prompt_to_message(request.prompt);
  const auto lock = table.steer_locks()->lock_for(request.session_id);
  std::string run_id;
  std::string message_id;
  {
    std::lock_guard held(*lock);
    auto run = ctx.active_runs->agent_run(request.session_id);
    if (!run) return std::unexpected(invalid_params_with_data("no active run to steer"));
    if (run->run_id != request.expected_run_id) {
      base::Json data = base::Json::object();
      data["message"] = "expected active run id `" + request.expected_run_id + "` but found `" + run->run_id + "`";
      data["expectedRunId"] = request.expected_run_id;
      data["actualRunId"] = run->run_id;
      return std::unexpected(acp_sdk::invalid_params(std::move(data)));
    }
    if (message.content.empty())
      return std::unexpected(invalid_params_with_data("prompt must contain steerable content"));
    run_id = run->run_id;
    message_id = "steer_" + base::uuid_v4();
    message = std::move(message).with_id(message_id);
    // The run's own agent: the one whose turn takes the queue.
    run->agent->steer(request.session_id, std::move(message));
  }
  (void)send_queued_steer_update(connection, request.session_id, message_id, run_id);  // the steer is queued either way
  return custom_records::SteerSessionResponse{run_id, message_id};
}

}  // namespace nuvex::acp
