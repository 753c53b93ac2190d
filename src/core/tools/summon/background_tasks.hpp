#pragma once

// The books of the summon extension's background subagents: the running
// tasks and the finished ones nobody has collected yet, the move from one to
// the other, the forgetting of results after their time-to-live, the
// subagent's turn count, the holding back and passing on of its
// notifications, and what `load` asks of a task: wait for it, peek at it or
// cancel it. Each task runs on a thread of its own.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/cancellation.hpp"
#include "base/expected.hpp"
#include "core/agents/tool_call_context.hpp"
#include "core/session/session_manager.hpp"
#include "mcp_sdk/notification.hpp"

namespace nuvex::tools::summon {

using SteadyTime = std::chrono::steady_clock::time_point;

// Where one task's notifications go: held back in order, or passed on at
// once (dropped when the caller's channel is full or closed).
class NotificationSink {
 public:
  explicit NotificationSink(std::optional<agents::ToolCallNotificationEmitter> sender = std::nullopt);

  void route(mcp::ServerNotification notification);
  // Replays what is held back to `sender`, then forwards to it; returns the
  // attachment's number for `detach`. Without a sender nothing changes (0).
  std::uint64_t attach(std::optional<agents::ToolCallNotificationEmitter> sender);
  // Back to holding, unless a later attach replaced attachment `number`.
  void detach(std::uint64_t number);
  std::size_t held_back() const;

 private:
  mutable std::mutex mu_;
  std::deque<mcp::ServerNotification> buffer_;
  std::optional<agents::ToolCallNotificationEmitter> forward_;
  std::uint64_t attachment_ = 0;
};

// How a task's run ended: its final text, its error text, or an exception
// that escaped it.
struct TaskOutcome {
  enum class Kind { Text, Error, Panic };
  Kind kind = Kind::Text;
  std::string text;
};

// The run as the thread leaves it; `done` is cancelled once `outcome` is set.
struct TaskRun {
  std::optional<TaskOutcome> outcome() const;
  bool finished() const { return outcome().has_value(); }
  void finish(TaskOutcome outcome);

  base::CancellationToken done;

 private:
  mutable std::mutex mu_;
  std::optional<TaskOutcome> outcome_;
};

struct BackgroundTask {
  std::string id;
  std::string description;
  SteadyTime started_at;
  std::shared_ptr<std::atomic<std::uint32_t>> turns = std::make_shared<std::atomic<std::uint32_t>>(0);
  std::shared_ptr<std::atomic<std::uint64_t>> last_activity_ms = std::make_shared<std::atomic<std::uint64_t>>(0);
  // `last_activity_ms` when the per-turn text last recounted the turns: the
  // stored session changes only with a new message, so an unchanged value
  // spares the read.
  std::shared_ptr<std::atomic<std::uint64_t>> counted_at = std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<TaskRun> run = std::make_shared<TaskRun>();
  base::CancellationToken cancel_token;
  std::shared_ptr<NotificationSink> notifications = std::make_shared<NotificationSink>();
};

struct CompletedTask {
  // The final text, or the error text ("Task panicked: ..." for an escape).
  base::Expected<std::string, std::string> result;
  std::string id;
  std::string description;
  std::chrono::steady_clock::duration duration{};
  SteadyTime completed_at;
  std::shared_ptr<NotificationSink> notifications;
  std::uint32_t turns = 0;
};

// What `load` answers for a task.
struct TaskAnswer {
  std::string text;
  std::string status;  // "completed", "failed", "panicked", "cancelled", "running"
  std::uint32_t turns = 0;
  std::uint64_t duration_secs = 0;
};

struct TaskClocks {
  std::function<SteadyTime()> steady = [] { return std::chrono::steady_clock::now(); };
  // Milliseconds since the Unix epoch, 0 before it.
  std::function<std::uint64_t()> wall_ms;
  std::chrono::steady_clock::duration wait_limit = std::chrono::seconds(300);
  std::chrono::steady_clock::duration cancel_grace = std::chrono::seconds(5);
};

std::uint64_t wall_clock_ms();

// "0s" ... "50s" below a minute (tens of seconds), whole minutes after.
std::string duration_text(std::uint64_t seconds);
std::string idle_text(std::uint64_t milliseconds);

// The durable assistant turns of a conversation since its kickoff.
std::uint32_t count_turns(const std::vector<conversation::Message>& messages);

class BackgroundTasks {
 public:
  BackgroundTasks(std::shared_ptr<session::SessionManager> sessions, TaskClocks clocks);
  // Cancels every running task (their threads end at their next check).
  ~BackgroundTasks();
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  const TaskClocks& clocks() const { return clocks_; }

  void cleanup_completed_tasks();
  std::uint32_t refresh_task_turns(const std::string& id, std::atomic<std::uint32_t>& counter);

  // One running slot, counted and taken under one hold of the table lock;
  // given back when dropped unfilled.
  class [[nodiscard]] Slot {
   public:
    Slot(Slot&& other) noexcept : tasks_(std::exchange(other.tasks_, nullptr)) {}
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class BackgroundTasks;
    explicit Slot(BackgroundTasks* tasks) : tasks_(tasks) {}
    BackgroundTasks* tasks_;
  };
  base::Expected<Slot, std::string> reserve(std::uint64_t limit);
  // Starts `body` on a thread of its own and records the task in the slot.
  void start(Slot slot, BackgroundTask task, std::move_only_function<TaskOutcome()> body);

  base::Expected<TaskAnswer, std::string> handle_load_task_result(
      const std::string& id, bool cancel, bool peek, const std::optional<agents::ToolCallNotificationEmitter>& sender,
      const base::CancellationToken& call);

  // "Background tasks:" and a line per task, or nothing with no task.
  std::optional<std::string> status_text();
  // The uncollected results for the source listing: id, description, failed.
  struct Finished {
    std::string id;
    std::string description;
    bool failed = false;
  };
  std::vector<Finished> completed() const;
  std::size_t running() const;

 private:
  std::optional<TaskAnswer> completed_answer(const std::string& id, bool peek,
                                             const std::optional<agents::ToolCallNotificationEmitter>& sender);

  std::shared_ptr<session::SessionManager> sessions_;
  TaskClocks clocks_;
  // Taken in this order when both are held.
  mutable std::mutex completed_mu_;
  std::map<std::string, CompletedTask> completed_;
  mutable std::mutex running_mu_;
  std::map<std::string, BackgroundTask> running_;
  std::size_t reserved_ = 0;
};

}  // namespace nuvex::tools::summon
