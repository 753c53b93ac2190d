#pragma once

// The bookkeeping around a session's one running turn on an ACP connection:
// the guard that ends the run when the code that started it is torn down,
// the per-session lock that makes a steer and the end of a run exclusive,
// and the notification that tells the client which run is active. Starting
// and clearing a run are operations of `NuvexAcpAgent` (active_runs.cpp),
// as they also touch its closed-session set and session table.

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "acp_sdk/agent_side.hpp"
#include "base/cancellation.hpp"
#include "base/expected.hpp"
#include "core/execution/active_run.hpp"
#include "jsonrpc/peer.hpp"

namespace nuvex::acp {

// "run_" + a random UUID: a prompt's or a delegated live turn's run id.
std::string new_prompt_run_id();
// "resume_" + a random UUID: a turn taken up again on session load.
std::string new_resumed_run_id();

// A steer checks the active run and queues its message under the session's
// lock; ending a run removes it and drops the queue under the same lock, so
// a steer either lands in the turn it named or is refused, never carried
// into a later turn.
class SessionSteerLocks {
 public:
  std::shared_ptr<std::mutex> lock_for(std::string_view session_id);

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<std::mutex>, std::less<>> locks_;
};

// Removes the run with exactly `run_id` and drops the steering messages its
// agent still holds for the session; returns whether a run was removed.
bool remove_run_and_discard_steers(execution::ActiveRunRegistry& registry, SessionSteerLocks& locks,
                                   std::string_view session_id, std::string_view run_id);

// Ends the run when dropped: fires the run's token, then removes the run and
// its queued steers. After the owner cleared the run the removal finds
// nothing.
class ActiveRunDropGuard {
 public:
  ActiveRunDropGuard(std::string session_id, std::string run_id, std::shared_ptr<execution::ActiveRunRegistry> registry,
                     std::shared_ptr<SessionSteerLocks> steer_locks, base::CancellationToken token);
  ~ActiveRunDropGuard();
  ActiveRunDropGuard(const ActiveRunDropGuard&) = delete;
  ActiveRunDropGuard& operator=(const ActiveRunDropGuard&) = delete;

 private:
  std::string session_id_;
  std::string run_id_;
  std::shared_ptr<execution::ActiveRunRegistry> registry_;
  std::shared_ptr<SessionSteerLocks> steer_locks_;
  base::CancellationToken token_;
};

// A session_info_update whose only content is
// `_meta`: {"nuvex": {"activeRunId": run id or null}}.
base::Expected<void, jsonrpc::ErrorObject> send_active_run_update(const acp_sdk::ClientConnection& connection,
                                                                  const std::string& session_id,
                                                                  const std::optional<std::string>& run_id);

}  // namespace nuvex::acp
