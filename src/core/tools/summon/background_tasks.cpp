#include "core/tools/summon/background_tasks.hpp"

#include <algorithm>
#include <thread>

#include "agent_engine/operation.hpp"
#include "base/log.hpp"
#include "store/config/config.hpp"

namespace nuvex::tools::summon {
namespace {

using conversation::Message;
using conversation::Role;

constexpr std::uint64_t kDefaultTtlSecs = 600;

std::uint64_t whole_seconds(std::chrono::steady_clock::duration d) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

struct Label {
  const char* label;
  const char* status;
};

Label label_of(const CompletedTask& task) {
  if (task.result) return {"✓ Completed", "completed"};
  if (task.result.error().starts_with("Task panicked:")) return {"✗ Panicked", "panicked"};
  return {"✗ Failed", "failed"};
}

std::string result_text(const CompletedTask& task) {
  const Label label = label_of(task);
  const std::string output = task.result ? *task.result : "Error: " + task.result.error();
  return "# Background Task Result: " + task.id + "\n\n**Task:** " + task.description + "\n**Status:** " +
         label.label + "\n**Duration:** " + duration_text(whole_seconds(task.duration)) + " (" +
         std::to_string(task.turns) + " turns)\n\n## Output\n\n" + output;
}

}  // namespace

std::uint64_t wall_clock_ms() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::string duration_text(std::uint64_t seconds) {
  if (seconds < 60) return std::to_string(seconds / 10 * 10) + "s";
  return std::to_string(seconds / 60) + "m";
}

std::string idle_text(std::uint64_t milliseconds) {
  if (milliseconds < 60000) return std::to_string(milliseconds / 1000 / 10 * 10) + "s";
  return std::to_string(milliseconds / 60000) + "m";
}

std::uint32_t count_turns(const std::vector<Message>& messages) {
  std::uint32_t turns = 0;
  const Message* later = nullptr;  // the one considered just before, going backwards
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    if (it->role == Role::Assistant && !it->metadata.user_visible) continue;
    if (it->role == Role::Assistant && (!later || later->role == Role::User)) ++turns;
    later = &*it;
  }
  return turns;
}

// ---- the sink ----

NotificationSink::NotificationSink(std::optional<agents::ToolCallNotificationEmitter> sender)
    : forward_(std::move(sender)) {}

void NotificationSink::route(mcp::ServerNotification notification) {
  std::lock_guard lock(mu_);
  if (forward_) {
    static_cast<void>(forward_->try_send(std::move(notification)));
    return;
  }
  buffer_.push_back(std::move(notification));
}

std::uint64_t NotificationSink::attach(std::optional<agents::ToolCallNotificationEmitter> sender) {
  std::lock_guard lock(mu_);
  if (!sender) return 0;
  while (!buffer_.empty()) {
    static_cast<void>(sender->try_send(buffer_.front()));
    buffer_.pop_front();
  }
  forward_ = std::move(sender);
  return ++attachment_;
}

void NotificationSink::detach(std::uint64_t number) {
  std::lock_guard lock(mu_);
  if (number == 0 || number != attachment_ || !forward_) return;
  forward_.reset();
}

std::size_t NotificationSink::held_back() const {
  std::lock_guard lock(mu_);
  return forward_ ? 0 : buffer_.size();
}

// ---- the run ----

std::optional<TaskOutcome> TaskRun::outcome() const {
  std::lock_guard lock(mu_);
  return outcome_;
}

void TaskRun::finish(TaskOutcome outcome) {
  {
    std::lock_guard lock(mu_);
    outcome_ = std::move(outcome);
  }
  done.cancel();
}

// ---- the tables ----

BackgroundTasks::BackgroundTasks(std::shared_ptr<session::SessionManager> sessions, TaskClocks clocks)
    : sessions_(std::move(sessions)), clocks_(std::move(clocks)) {
  if (!clocks_.wall_ms) clocks_.wall_ms = wall_clock_ms;
}

BackgroundTasks::~BackgroundTasks() {
  // Waits for the lock: a running subagent must never outlive its client
  // uncancelled.
  std::vector<std::shared_ptr<TaskRun>> runs;
  {
    std::lock_guard lock(running_mu_);
    for (auto& [id, task] : running_) {
      task.cancel_token.cancel();
      runs.push_back(task.run);
    }
  }
  // Its thread is detached: give it the grace a cancel gets to stop, so that
  // at the end of the process it is not still using what is being torn down.
  const auto deadline = std::chrono::steady_clock::now() + clocks_.cancel_grace;
  for (const auto& run : runs) static_cast<void>(run->done.wait_until(deadline));
}

BackgroundTasks::Slot::~Slot() {
  if (!tasks_) return;
  std::lock_guard lock(tasks_->running_mu_);
  --tasks_->reserved_;
}

base::Expected<BackgroundTasks::Slot, std::string> BackgroundTasks::reserve(std::uint64_t limit) {
  std::lock_guard lock(running_mu_);
  if (running_.size() + reserved_ >= limit)
    return std::unexpected("Maximum " + std::to_string(limit) +
                           " background tasks already running. Wait for completion or use sync mode.");
  ++reserved_;
  return Slot(this);
}

void BackgroundTasks::start(Slot slot, BackgroundTask task, std::move_only_function<TaskOutcome()> body) {
  auto run = task.run;
  {
    std::lock_guard lock(running_mu_);
    --reserved_;
    slot.tasks_ = nullptr;
    running_.insert_or_assign(task.id, std::move(task));
  }
  std::thread([run = std::move(run), body = std::move(body)]() mutable {
    TaskOutcome outcome;
    try {
      outcome = body();
    } catch (const std::exception& e) {
      outcome = {TaskOutcome::Kind::Panic, e.what()};
    } catch (...) {
      outcome = {TaskOutcome::Kind::Panic, "unknown exception"};
    }
    run->finish(std::move(outcome));
  }).detach();
}

std::uint32_t BackgroundTasks::refresh_task_turns(const std::string& id, std::atomic<std::uint32_t>& counter) {
  auto session = sessions_->get_session(id, true, {});
  if (!session) {
    base::log::warn("Failed to refresh turn count for background task " + id + ": " + session.error().message());
    return counter.load();
  }
  std::uint32_t turns = 0;
  if (session->conversation)
    if (auto since = agent_engine::operation::messages_since_kickoff(*session->conversation))
      turns = count_turns(*since);
  counter.store(turns);
  return turns;
}

void BackgroundTasks::cleanup_completed_tasks() {
  std::vector<std::pair<std::string, std::shared_ptr<std::atomic<std::uint32_t>>>> ended;
  {
    std::lock_guard lock(running_mu_);
    for (const auto& [id, task] : running_)
      if (task.run->finished()) ended.emplace_back(id, task.turns);
  }
  std::map<std::string, std::uint32_t> counts;
  for (const auto& [id, counter] : ended) counts[id] = refresh_task_turns(id, *counter);

  std::scoped_lock lock(completed_mu_, running_mu_);
  const SteadyTime now = clocks_.steady();
  for (const auto& [id, counter] : ended) {
    auto node = running_.extract(id);
    if (!node) continue;
    BackgroundTask& task = node.mapped();
    const auto found = counts.find(id);
    const std::uint32_t turns = found != counts.end() ? found->second : task.turns->load();
    const TaskOutcome outcome = task.run->outcome().value_or(TaskOutcome{});
    CompletedTask done{std::string(), id, task.description, now - task.started_at, now, task.notifications, turns};
    switch (outcome.kind) {
      case TaskOutcome::Kind::Panic:
        base::log::warn("Background task " + id + " panicked: " + outcome.text);
        done.result = std::unexpected("Task panicked: " + outcome.text);
        break;
      case TaskOutcome::Kind::Error:
        base::log::warn("Background task " + id + " failed: " + outcome.text);
        done.result = std::unexpected(outcome.text);
        break;
      case TaskOutcome::Kind::Text:
        base::log::info("Background task " + id + " completed successfully");
        done.result = outcome.text;
        break;
    }
    completed_.insert_or_assign(id, std::move(done));
  }
  // Read only when there is something to forget: the clean-up runs on
  // every model call.
  if (completed_.empty()) return;
  const std::uint64_t ttl =
      config::Config::global().get_param<std::uint64_t>("NUVEX_COMPLETED_TASK_TTL_SECS").value_or(kDefaultTtlSecs);
  // A time-to-live of 0 forgets a result in the clean-up that recorded it.
  std::erase_if(completed_, [&](const auto& entry) {
    return ttl == 0 || now - entry.second.completed_at > std::chrono::seconds(ttl);
  });
}

std::optional<TaskAnswer> BackgroundTasks::completed_answer(
    const std::string& id, bool peek, const std::optional<agents::ToolCallNotificationEmitter>& sender) {
  std::lock_guard lock(completed_mu_);
  auto it = completed_.find(id);
  if (it == completed_.end()) return std::nullopt;
  const CompletedTask& task = it->second;
  TaskAnswer answer{result_text(task), label_of(task).status, task.turns, whole_seconds(task.duration)};
  if (!peek) {
    task.notifications->attach(sender);
    completed_.erase(it);
  }
  return answer;
}

base::Expected<TaskAnswer, std::string> BackgroundTasks::handle_load_task_result(
    const std::string& id, bool cancel, bool peek, const std::optional<agents::ToolCallNotificationEmitter>& sender,
    const base::CancellationToken& call) {
  if (auto answer = completed_answer(id, peek, sender)) return std::move(*answer);

  std::unique_lock lock(running_mu_);
  auto it = running_.find(id);
  if (it == running_.end()) return std::unexpected("Task '" + id + "' not found.");

  if (peek) {
    const BackgroundTask& task = it->second;
    const auto elapsed = clocks_.steady() - task.started_at;
    const auto counter = task.turns;
    const std::uint64_t last = task.last_activity_ms->load();
    const std::string description = task.description;
    const auto sink = task.notifications;
    lock.unlock();
    const std::uint32_t turns = refresh_task_turns(id, *counter);
    const std::uint64_t elapsed_ms =
        static_cast<std::uint64_t>(std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    const std::uint64_t now_ms = clocks_.wall_ms();
    const std::uint64_t idle = last == 0 ? elapsed_ms : (now_ms > last ? now_ms - last : 0);
    const std::size_t held = sink->held_back();
    std::string text = "# Background Task Status: " + id + "\n\n**Task:** " + description +
                       "\n**Status:** ⏳ Running\n**Elapsed:** " + duration_text(whole_seconds(elapsed)) +
                       "\n**Turns taken:** " + std::to_string(turns) + "\n**Idle:** " + idle_text(idle) +
                       "\n**Buffered tool calls:** " + std::to_string(held);
    if (held == 0 && last == 0) text += "\n\n_Task is initialising (no tool activity yet)._";
    return TaskAnswer{std::move(text), "running", turns, whole_seconds(elapsed)};
  }

  if (cancel) {
    BackgroundTask task = std::move(it->second);
    task.notifications->attach(sender);
    running_.erase(it);
    lock.unlock();
    task.cancel_token.cancel();
    std::string output;
    if (!task.run->done.wait_for(clocks_.cancel_grace)) {
      output = "Task did not stop in time (aborted)";
    } else {
      const TaskOutcome outcome = task.run->outcome().value_or(TaskOutcome{});
      switch (outcome.kind) {
        case TaskOutcome::Kind::Text: output = outcome.text; break;
        case TaskOutcome::Kind::Error: output = "Error: " + outcome.text; break;
        case TaskOutcome::Kind::Panic: output = "Task panicked: " + outcome.text; break;
      }
    }
    const auto elapsed = clocks_.steady() - task.started_at;
    const std::uint32_t turns = refresh_task_turns(id, *task.turns);
    std::string text = "# Background Task Result: " + id + "\n\n**Task:** " + task.description +
                       "\n**Status:** ⊘ Cancelled\n**Duration:** " + duration_text(whole_seconds(elapsed)) + " (" +
                       std::to_string(turns) + " turns)\n\n## Output\n\n" + output;
    return TaskAnswer{std::move(text), "cancelled", turns, whole_seconds(elapsed)};
  }

  // Wait: what the task held back reaches the caller now, the rest as it
  // comes, until the task ends, the time runs out or the call is dropped.
  const base::CancellationToken done = it->second.run->done;
  const auto sink = it->second.notifications;
  lock.unlock();
  const std::uint64_t attached = sink->attach(sender);
  struct Detach {
    const std::shared_ptr<NotificationSink>& sink;
    std::uint64_t number;
    ~Detach() { sink->detach(number); }
  } detach_on_exit{sink, attached};

  base::CancellationToken wake;
  const auto on_done = done.on_cancel([wake] { wake.cancel(); });
  const auto on_call = call.on_cancel([wake] { wake.cancel(); });
  wake.wait_for(clocks_.wait_limit);
  if (done.is_cancelled()) {
    cleanup_completed_tasks();
    return handle_load_task_result(id, false, false, sender, call);
  }
  if (call.is_cancelled()) return std::unexpected("Task '" + id + "': the wait was cancelled.");
  return std::unexpected("Task '" + id + "' is still running after waiting 5 min. Use load(source: \"" + id +
                         "\") to wait again, or load(source: \"" + id + "\", cancel: true) to stop.");
}

std::optional<std::string> BackgroundTasks::status_text() {
  cleanup_completed_tasks();
  std::vector<std::pair<std::string, std::shared_ptr<std::atomic<std::uint32_t>>>> snapshot;
  {
    std::lock_guard lock(running_mu_);
    for (const auto& [id, task] : running_) {
      const std::uint64_t activity = task.last_activity_ms->load();
      if (task.counted_at->exchange(activity) != activity) snapshot.emplace_back(id, task.turns);
    }
  }
  std::map<std::string, std::uint32_t> counts;
  for (const auto& [id, counter] : snapshot) counts[id] = refresh_task_turns(id, *counter);

  std::scoped_lock lock(completed_mu_, running_mu_);
  if (running_.empty() && completed_.empty()) return std::nullopt;
  const SteadyTime now = clocks_.steady();
  const std::uint64_t now_ms = clocks_.wall_ms();
  std::string out = "Background tasks:";
  out.reserve(128 * (running_.size() + completed_.size() + 1));
  for (const auto& [id, task] : running_) {
    const auto elapsed = now - task.started_at;
    const auto found = counts.find(id);
    const std::uint32_t turns = found != counts.end() ? found->second : task.turns->load();
    const std::uint64_t last = task.last_activity_ms->load();
    const std::uint64_t elapsed_ms = static_cast<std::uint64_t>(
        std::max<std::int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count()));
    const std::uint64_t idle = last == 0 ? elapsed_ms : (now_ms > last ? now_ms - last : 0);
    out.append("\n• ").append(id).append(": \"").append(task.description).append("\" - running ");
    out.append(duration_text(whole_seconds(elapsed))).append(", ").append(std::to_string(turns));
    out.append(" turns, idle ").append(idle_text(idle));
  }
  for (const auto& [id, task] : completed_) {
    out.append("\n• ").append(id).append(": \"").append(task.description).append("\" - ");
    out.append(task.result ? "completed" : "failed").append(" in ").append(duration_text(whole_seconds(task.duration)));
    out.append(" (").append(std::to_string(task.turns)).append(" turns) - use load(\"").append(id);
    out.append("\") to get result");
  }
  if (!running_.empty())
    out.append("\n\n→ Use load(source: \"<id>\") to wait for a task, or load(source: \"<id>\", cancel: true) to stop it");
  return out;
}

std::vector<BackgroundTasks::Finished> BackgroundTasks::completed() const {
  std::lock_guard lock(completed_mu_);
  std::vector<Finished> out;
  for (const auto& [id, task] : completed_) out.push_back({id, task.description, !task.result});
  return out;
}

std::size_t BackgroundTasks::running() const {
  std::lock_guard lock(running_mu_);
  return running_.size();
}

}  // namespace nuvex::tools::summon
