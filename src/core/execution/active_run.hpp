#pragma once

// What runs on each session right now: at most one agent run (a prompt turn,
// or a turn a live voice interaction hands to the agent) and whether a live
// interaction holds the session. The ACP server refuses a second prompt on a
// busy session and finds the run a steer or a cancel is meant for; the live
// voice service claims and releases sessions. Every operation is one short
// map update under a plain mutex, so it may be called from any task; the
// registry never waits and never calls into an agent.

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/cancellation.hpp"
#include "base/expected.hpp"

namespace nuvex::agents {
class Agent;
}  // namespace nuvex::agents

namespace nuvex::execution {

struct ActiveRun {
  std::string run_id;  // the caller's choice, compared byte for byte
  base::CancellationToken cancel_token;
  std::shared_ptr<agents::Agent> agent;
};

// A session has an entry exactly while it has a run or is live.
struct SessionRunState {
  std::optional<ActiveRun> agent_run;
  bool live = false;
};

// Why a run cannot start.
struct RunConflict {
  enum class Kind {
    Busy,        // a run is registered; `run_id` is its id
    LiveActive,  // a live interaction holds the session and no run is registered
    NotLive,     // a delegation for a session no live interaction holds
  };
  Kind kind;
  std::string run_id;  // empty unless Busy

  bool operator==(const RunConflict&) const = default;
};

// The registered run of a session, as copies.
struct RegisteredRun {
  std::string run_id;
  std::shared_ptr<agents::Agent> agent;
};

class ActiveRunRegistry {
 public:
  // Registers a prompt run on a session that has neither a run nor a live
  // interaction. On a conflict nothing changes and the given values are dropped.
  base::Expected<void, RunConflict> start_prompt_run(std::string_view session_id, std::string run_id,
                                                     base::CancellationToken cancel_token,
                                                     std::shared_ptr<agents::Agent> agent);
  // Claims an idle session for a live interaction; false when anything holds it.
  bool start_live(std::string_view session_id);
  // Registers the run a live interaction delegates to the agent; the session
  // must be live and without a run.
  base::Expected<void, RunConflict> start_live_delegation(std::string_view session_id, std::string run_id,
                                                          base::CancellationToken cancel_token,
                                                          std::shared_ptr<agents::Agent> agent);
  // Releases the live claim; a delegated run still registered stays as a
  // plain prompt run.
  void finish_live(std::string_view session_id);
  // Takes out the run with exactly this id (its token is not cancelled) and
  // hands back its agent. A stale id, from a turn that ended after a newer
  // run was registered, leaves the newer one in place.
  std::shared_ptr<agents::Agent> remove_agent_run(std::string_view session_id, std::string_view run_id);
  // Cancels the run's token after the lock is released; the run stays
  // registered until its owner removes it.
  void cancel_agent_run(std::string_view session_id);
  std::optional<base::CancellationToken> agent_cancel_token(std::string_view session_id) const;
  std::optional<RegisteredRun> agent_run(std::string_view session_id) const;
  // A run, a live interaction or both.
  bool is_active(std::string_view session_id) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, SessionRunState, std::less<>> sessions_;
};

}  // namespace nuvex::execution
