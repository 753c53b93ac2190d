#pragma once

// Runs the foreground subagents a turn waits for. The delegate tool only
// creates and links the subagent session and announces it in its tool
// response; this operation then starts every announced subagent, shows the
// user which ones run, and hands each result to the model as a message of
// its own, one per step, before the model is called again. What is settled
// is read from the conversation ("delivered" and "cancelled" notes), so a
// result is never delivered twice.
//
// Threading: the subagents run on task-pool threads and keep running across
// steps while other results are delivered. The running set's lock is held
// for a whole step, wait included, so no two steps start one subagent
// twice. A cancelled turn stops the wait; the runs share the cancelled token,
// and the operation joins them before it answers. Runs still going when the
// operation is dropped (the turn ended before their results were taken) are
// cancelled and joined, so none outlives the machine's run.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/cancellation.hpp"
#include "base/channel.hpp"
#include "base/task_pool.hpp"
#include "core/session/session_manager.hpp"
#include "core/turn/machine/types.hpp"
#include "core/turn/seam/ops_foreground_subagent.hpp"
#include "core/turn/subagent_execution_tool.hpp"

namespace nuvex::turn::machine {

inline constexpr std::string_view FOREGROUND_SUBAGENT_OPERATION =
    turn::seam::ops_foreground_subagent::OPERATION_ID;

// The subagent's final output, or why there is none.
using SubagentOutcome = turn::ForegroundSubagentOutcome;

namespace ops_foreground_subagent {

using turn::seam::ops_foreground_subagent::delivered_or_cancelled_ids;
using turn::seam::ops_foreground_subagent::pending_subagents;
using turn::seam::ops_foreground_subagent::subagent_cancelled_message;

// The "summary" string of a JSON object; any other text unchanged.
std::string readable_output(std::string_view text);

// The notice the user sees (sent through the emitter, not stored) and the
// message for the model, noted "delivered" with the id. `several`: more than
// one subagent was pending in the step.
struct SubagentResult {
  conversation::Message notice;
  conversation::Message for_model;
};
SubagentResult subagent_result_message(const std::string& id, const SubagentOutcome& outcome, bool several);

// "Running subagent <id>", with the subagent recipe's prompt in brackets
// (white space collapsed, at most 160 characters) when it has one.
std::string running_notice_text(const std::string& id, const session::Session& subagent);
// That text as a notice only the user sees.
conversation::Message running_notice(const std::string& id, const session::Session& subagent);

}  // namespace ops_foreground_subagent

// The subagents started in this run of the machine, by task.
class RunningSubagents {
 public:
  struct Finished {
    std::uint64_t task_id = 0;
    SubagentOutcome outcome;
  };

  RunningSubagents();
  // Joins whatever still runs.
  ~RunningSubagents();
  RunningSubagents(const RunningSubagents&) = delete;
  RunningSubagents& operator=(const RunningSubagents&) = delete;

  bool runs(std::string_view subagent_id) const;
  bool empty() const { return ids_.empty(); }
  // Starts `task` on the pool for that subagent; a task that throws ends
  // with the exception's text as its failure.
  void start(std::string subagent_id, std::function<SubagentOutcome()> task);
  // The next task to finish; none when `token` fired first.
  std::optional<Finished> next(const base::CancellationToken& token);
  // The subagent a finished task ran, forgetting the task; none for a task
  // this set never started.
  std::optional<std::string> take(std::uint64_t task_id);
  // Waits for every started task and forgets them all.
  void join_all();

 private:
  explicit RunningSubagents(base::Channel<Finished> channel);

  std::map<std::uint64_t, std::string> ids_;
  std::map<std::uint64_t, base::JoinHandle<void>> tasks_;
  base::Sender<Finished> tx_;
  base::Receiver<Finished> rx_;
  std::uint64_t next_task_ = 1;
};

class ForegroundSubagentOperation final : public NuvexOperation {
 public:
  // Runs one subagent session to its end under the turn's token.
  using Runner = std::function<SubagentOutcome(session::Session subagent, base::CancellationToken token)>;

  // `mcp_apps_enabled`: the agent's setting, handed to every run unchanged.
  // `token`: a clone of the turn's cancellation token. Without `runner` the
  // classic loop's `ForegroundSubagentRunner` runs the subagents.
  ForegroundSubagentOperation(std::shared_ptr<session::SessionManager> sessions, std::optional<bool> mcp_apps_enabled,
                              base::CancellationToken token, Runner runner = nullptr);
  // Stops and joins the runs still going.
  ~ForegroundSubagentOperation() override;
  ForegroundSubagentOperation(const ForegroundSubagentOperation&) = delete;
  ForegroundSubagentOperation& operator=(const ForegroundSubagentOperation&) = delete;

  std::string_view name() const override { return FOREGROUND_SUBAGENT_OPERATION; }
  Result run(const session::Session& session, const conversation::Conversation& conversation,
             agent_engine::Emitter& emitter) override;

 private:
  // Answers with the result message of `id`, or ends the turn with nothing
  // when the token has fired.
  NuvexStepResult deliver(const std::string& id, const SubagentOutcome& outcome, bool several,
                          agent_engine::Emitter& emitter) const;

  std::shared_ptr<session::SessionManager> sessions_;
  std::optional<bool> mcp_apps_enabled_;
  base::CancellationToken token_;
  // The runs' token: a child of the turn's, fired as well when the
  // operation goes while runs are left (the turn ended another way), so
  // none of them runs on unobserved.
  base::CancellationToken runs_token_;
  Runner runner_;
  std::mutex running_mu_;
  RunningSubagents running_;  // guarded by running_mu_
};

}  // namespace nuvex::turn::machine
