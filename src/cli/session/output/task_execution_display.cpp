#include "cli/session/output/task_execution_display.hpp"

#include <algorithm>
#include <atomic>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "cli/session/output/render_support.hpp"
#include "core/turn/subagent_execution_tool.hpp"
#include "provider_types/conversation/text_utils.hpp"

namespace nuvex::cli::output {
namespace {

using turn::TaskStatus;

// The dashboard title is shown once per process, whichever thread formats
// the first dashboard.
std::atomic<bool> INITIAL_SHOWN{false};

std::string_view status_mark(TaskStatus status) {
  switch (status) {
    case TaskStatus::Pending: return "⏳";
    case TaskStatus::Running: return "🏃";
    case TaskStatus::Completed: return "✅";
    case TaskStatus::Failed: return "❌";
  }
  return "";
}

std::string result_text(const base::Json& data) {
  if (data.is_null()) return "null";
  if (data.is_boolean()) return data.get<bool>() ? "true" : "false";
  if (data.is_number()) return base::to_compact(data);
  if (data.is_string()) return data.get<std::string>();
  if (data.is_object()) {
    auto it = data.find("partial_output");
    if (it != data.end() && it->is_string()) return "Partial output: " + it->get<std::string>();
  }
  return base::to_pretty(data);
}

std::string format_tasks_update_from_event(const turn::TasksUpdate& update) {
  std::string out;
  if (!INITIAL_SHOWN.exchange(true)) {
    out += "🎯 Task Execution Dashboard\n" + repeat("═", 27) + "\n\n";
  }
  const auto& s = update.stats;
  out += fmt::format("📊 Progress: {} total | ⏳ {} pending | 🏃 {} running | ✅ {} completed | ❌ {} failed\n\n", s.total,
                     s.pending, s.running, s.completed, s.failed);

  std::vector<const turn::TaskInfo*> tasks;
  for (const auto& task : update.tasks) tasks.push_back(&task);
  std::ranges::stable_sort(tasks, [](const auto* a, const auto* b) { return a->id < b->id; });

  for (const auto* task : tasks) {
    out += fmt::format("{} {} ({})\n", status_mark(task->status), task->task_name, task->task_type);
    if (!task->task_metadata.empty()) out += "   📋 Parameters: " + task->task_metadata + "\n";
    if (task->duration_secs) out += fmt::format("   ⏱️  {:.1f}s\n", *task->duration_secs);
    if (task->status == TaskStatus::Running && !base::trim_white_space(task->current_output).empty()) {
      auto lines = text_lines(task->current_output);
      while (!lines.empty() && lines.back().empty()) lines.pop_back();
      std::string shown;
      if (lines.size() >= 2) {
        shown = std::string(lines[lines.size() - 2]) + " ... " + std::string(lines.back());
      } else if (!lines.empty()) {
        shown = std::string(lines.back());
      }
      out += "   💬 " + conversation::safe_truncate(shown, 100) + "\n";
    }
    if (task->status == TaskStatus::Completed && task->result_data) {
      std::string text = result_text(*task->result_data);
      if (!text.empty()) out += "   📄 " + text + "\n";
    }
    if (task->status == TaskStatus::Failed && task->error) {
      std::string error = conversation::safe_truncate(*task->error, 80);
      std::ranges::replace(error, '\n', ' ');
      out += "   ⚠️  " + error + "\n";
    }
    out += "\n";
  }
  return out;
}

std::string format_tasks_complete(const turn::TasksComplete& complete) {
  const auto& s = complete.stats;
  std::string out = "Execution Complete!\n" + repeat("═", 23) + "\n";
  out += fmt::format("Total Tasks: {}\n✅ Completed: {}\n❌ Failed: {}\n📈 Success Rate: {:.1f}%\n", s.total, s.completed,
                     s.failed, s.success_rate);
  if (!complete.failed_tasks.empty()) {
    out += "\n❌ Failed Tasks:\n";
    for (const auto& task : complete.failed_tasks) {
      out += "   • " + task.name + "\n";
      if (task.error) out += "     Error: " + *task.error + "\n";
    }
  }
  out += "\n📝 Generating summary...\n";
  return out;
}

}  // namespace

std::optional<std::tuple<std::string, std::optional<std::string>, std::string>> format_task_execution_notification(
    const base::Json& data) {
  base::Json copy = data;
  auto event = turn::from_json(copy, base::Tag<turn::TaskExecutionNotificationEvent>{});
  if (!event) return std::nullopt;
  std::string text;
  if (const auto* line = std::get_if<turn::TaskLineOutput>(&event->event)) {
    text = line->output + "\n";
  } else if (const auto* update = std::get_if<turn::TasksUpdate>(&event->event)) {
    text = format_tasks_update_from_event(*update);
  } else {
    text = format_tasks_complete(std::get<turn::TasksComplete>(event->event));
  }
  return std::make_tuple(std::move(text), std::optional<std::string>(), std::string("task_execution"));
}

}  // namespace nuvex::cli::output
