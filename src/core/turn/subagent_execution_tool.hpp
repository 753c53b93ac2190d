#pragma once

// The progress report of a batch of tasks an extension runs (a batch of
// subagent tasks, say): one line of a task's output, the state of every task,
// or the final tally. It is the `data` of an MCP logging notification whose
// data also says "type": "task_execution"; the terminal reads it from that
// same object and draws its task dashboard. This program only reads it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/expected.hpp"
#include "base/record.hpp"
#include "core/agents/agent.hpp"
#include "core/turn/agent_names.hpp"
#include "turn_types/events.hpp"

namespace nuvex::turn {

// The "type" of a logging notification's data that carries an event.
inline constexpr std::string_view TASK_EXECUTION_NOTIFICATION_TYPE = "task_execution";

// Written exactly so: "Pending", "Running", "Completed", "Failed".
enum class TaskStatus { Pending, Running, Completed, Failed };

struct TaskExecutionStats {
  std::uint64_t total = 0;
  std::uint64_t pending = 0;
  std::uint64_t running = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  bool operator==(const TaskExecutionStats&) const = default;
};

struct TaskCompletionStats {
  std::uint64_t total = 0;
  std::uint64_t completed = 0;
  std::uint64_t failed = 0;
  double success_rate = 0;  // percent
  bool operator==(const TaskCompletionStats&) const = default;
};

struct TaskInfo {
  std::string id;
  TaskStatus status = TaskStatus::Pending;
  std::optional<double> duration_secs;
  std::string current_output;
  std::string task_type;
  std::string task_name;
  std::string task_metadata;
  std::optional<std::string> error;
  std::optional<base::Json> result_data;
  bool operator==(const TaskInfo&) const = default;
};

struct FailedTaskInfo {
  std::string id;
  std::string name;
  std::optional<std::string> error;
  bool operator==(const FailedTaskInfo&) const = default;
};

// "subtype": "line_output"
struct TaskLineOutput {
  std::string task_id;
  std::string output;
  bool operator==(const TaskLineOutput&) const = default;
};

// "subtype": "tasks_update"
struct TasksUpdate {
  TaskExecutionStats stats;
  std::vector<TaskInfo> tasks;
  bool operator==(const TasksUpdate&) const = default;
};

// "subtype": "tasks_complete"
struct TasksComplete {
  TaskCompletionStats stats;
  std::vector<FailedTaskInfo> failed_tasks;
  bool operator==(const TasksComplete&) const = default;
};

struct TaskExecutionNotificationEvent {
  std::variant<TaskLineOutput, TasksUpdate, TasksComplete> event;
  bool operator==(const TaskExecutionNotificationEvent&) const = default;
};

// Record codec. Writers use the keys in the order above and write absent
// optional values as null; "subtype" comes first.
base::Json to_json(TaskStatus);
base::Json to_json(const TaskExecutionStats&);
base::Json to_json(const TaskCompletionStats&);
base::Json to_json(const TaskInfo&);
base::Json to_json(const FailedTaskInfo&);
base::Json to_json(const TaskExecutionNotificationEvent&);
base::Result<TaskStatus> from_json(base::Json& v, base::Tag<TaskStatus>);
base::Result<TaskExecutionStats> from_json(base::Json& v, base::Tag<TaskExecutionStats>);
base::Result<TaskCompletionStats> from_json(base::Json& v, base::Tag<TaskCompletionStats>);
base::Result<TaskInfo> from_json(base::Json& v, base::Tag<TaskInfo>);
base::Result<FailedTaskInfo> from_json(base::Json& v, base::Tag<FailedTaskInfo>);
// Keys other than the record's are ignored (the notification's "type" among
// them); a missing optional key reads as null. Any missing or ill-typed
// member rejects the whole event with the reader's error.
base::Result<TaskExecutionNotificationEvent> from_json(base::Json& v, base::Tag<TaskExecutionNotificationEvent>);

// ---- foreground subagents ----
// A foreground subagent is run by the parent's state machine from what the
// delegate stored in its session (recipe, turn limit, provider, model,
// extensions and the first message), so it can be rebuilt from the session
// alone.

// A rebuilt subagent, ready for its turn.
struct ForegroundSubagent {
  std::shared_ptr<Agent> agent;
  types::SessionConfig session_config;
};

// Checks the stored items in a fixed order (type, recipe, turn limit,
// provider, model, extension selection; the first missing one is the
// error), builds the provider and the agent, connects the extensions (a
// failing one is only logged) and installs the subagent system prompt.
base::Result<ForegroundSubagent> from_foreground_subagent_session(std::shared_ptr<session::SessionManager> sessions,
                                                                  const session::Session& session,
                                                                  std::optional<bool> mcp_apps_enabled);

// The final output, or why there is none.
using ForegroundSubagentOutcome = base::Expected<std::string, std::string>;

class ForegroundSubagentRunner {
 public:
  ForegroundSubagentRunner(std::shared_ptr<session::SessionManager> sessions, std::optional<bool> mcp_apps_enabled,
                           session::Session session, base::CancellationToken token)
      : sessions_(std::move(sessions)),
        mcp_apps_enabled_(mcp_apps_enabled),
        session_(std::move(session)),
        token_(std::move(token)) {}

  // Runs the session to its end and decides from what it stored, so a
  // cancelled or failed run still has an outcome: a stored final output
  // wins over any error. Run once.
  ForegroundSubagentOutcome run() &&;

 private:
  std::shared_ptr<session::SessionManager> sessions_;
  std::optional<bool> mcp_apps_enabled_;
  session::Session session_;
  base::CancellationToken token_;
};

// Runs the session's stored conversation on: through the state-machine
// engine when one is registered, else through the classic loop. Both store
// the messages themselves. Fails when the turn cannot start (another turn of
// the session is running, the session cannot be read).
base::Result<turn_types::AgentEventStream> stream_state_machine_session(Agent& agent, types::SessionConfig config,
                                                                        base::CancellationToken token);

}  // namespace nuvex::turn
