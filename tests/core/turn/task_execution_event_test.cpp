#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/record.hpp"
#include "core/turn/subagent_execution_tool.hpp"

namespace nuvex::turn {
namespace {

base::Result<TaskExecutionNotificationEvent> read(std::string_view text) {
  return base::read_json_text<TaskExecutionNotificationEvent>(text);
}

std::string read_error(std::string_view text) {
  auto event = read(text);
  EXPECT_FALSE(event) << "read: " << text;
  return event ? std::string() : event.error().full_message();
}

constexpr std::string_view kStats = R"({"total": 3, "pending": 1, "running": 1, "completed": 1, "failed": 0})";

// A task with every required key, and `extra` (a leading comma) added.
std::string task(std::string_view extra = "") {
  return std::string(R"({"id": "t1", "status": "Running", "current_output": "line", "task_type": "sub_recipe",)"
                     R"( "task_name": "build", "task_metadata": "param=1")") +
         std::string(extra) + "}";
}

std::string update(std::string_view tasks) {
  return R"({"subtype": "tasks_update", "stats": )" + std::string(kStats) + R"(, "tasks": [)" + std::string(tasks) +
         "]}";
}

// ---- Reading each kind ------------------------------------------------------------------

TEST(TaskExecutionEvent, LineOutputInsideNotificationData) {
  auto event = read(R"({"type": "task_execution", "subtype": "line_output", "task_id": "t1", "output": "hello"})");
  ASSERT_TRUE(event) << event.error().full_message();
  EXPECT_EQ(event->event, decltype(event->event)(TaskLineOutput{"t1", "hello"}));
}

TEST(TaskExecutionEvent, TasksUpdateWithEveryKey) {
  auto event = read(update(task(R"(, "duration_secs": 1.5, "error": "boom", "result_data": {"ok": [1, 2]})")));
  ASSERT_TRUE(event) << event.error().full_message();
  const auto* u = std::get_if<TasksUpdate>(&event->event);
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->stats, (TaskExecutionStats{3, 1, 1, 1, 0}));
  ASSERT_EQ(u->tasks.size(), 1u);
  const TaskInfo& t = u->tasks[0];
  EXPECT_EQ(t.id, "t1");
  EXPECT_EQ(t.status, TaskStatus::Running);
  EXPECT_EQ(t.duration_secs, 1.5);
  EXPECT_EQ(t.current_output, "line");
  EXPECT_EQ(t.task_type, "sub_recipe");
  EXPECT_EQ(t.task_name, "build");
  EXPECT_EQ(t.task_metadata, "param=1");
  EXPECT_EQ(t.error, "boom");
  EXPECT_EQ(t.result_data, base::Json::parse(R"({"ok": [1, 2]})"));
}

TEST(TaskExecutionEvent, MissingAndNullOptionalKeysReadAsNull) {
  for (const auto& text :
       {update(task()), update(task(R"(, "duration_secs": null, "error": null, "result_data": null)"))}) {
    auto event = read(text);
    ASSERT_TRUE(event) << event.error().full_message();
    const TaskInfo& t = std::get<TasksUpdate>(event->event).tasks.at(0);
    EXPECT_EQ(t.duration_secs, std::nullopt);
    EXPECT_EQ(t.error, std::nullopt);
    EXPECT_EQ(t.result_data, std::nullopt);
  }
}

TEST(TaskExecutionEvent, EveryStatus) {
  const std::pair<std::string_view, TaskStatus> cases[] = {{"Pending", TaskStatus::Pending},
                                                           {"Running", TaskStatus::Running},
                                                           {"Completed", TaskStatus::Completed},
                                                           {"Failed", TaskStatus::Failed}};
  for (const auto& [name, status] : cases) {
    std::string text = task();
    text.replace(text.find("Running"), 7, name);
    auto event = read(update(text));
    ASSERT_TRUE(event) << name << ": " << event.error().full_message();
    EXPECT_EQ(std::get<TasksUpdate>(event->event).tasks.at(0).status, status);
  }
}

TEST(TaskExecutionEvent, TasksComplete) {
  auto event = read(R"({"subtype": "tasks_complete",
                        "stats": {"total": 4, "completed": 3, "failed": 1, "success_rate": 75.0},
                        "failed_tasks": [{"id": "t4", "name": "deploy", "error": "exit 1"}, {"id": "t5", "name": "x"}]})");
  ASSERT_TRUE(event) << event.error().full_message();
  const auto& c = std::get<TasksComplete>(event->event);
  EXPECT_EQ(c.stats, (TaskCompletionStats{4, 3, 1, 75.0}));
  ASSERT_EQ(c.failed_tasks.size(), 2u);
  EXPECT_EQ(c.failed_tasks[0], (FailedTaskInfo{"t4", "deploy", "exit 1"}));
  EXPECT_EQ(c.failed_tasks[1], (FailedTaskInfo{"t5", "x", std::nullopt}));
}

TEST(TaskExecutionEvent, IntegerSuccessRateReadsAsNumber) {
  auto event = read(R"({"subtype": "tasks_complete", "stats": {"total": 1, "completed": 1, "failed": 0,
                        "success_rate": 100}, "failed_tasks": []})");
  ASSERT_TRUE(event) << event.error().full_message();
  EXPECT_EQ(std::get<TasksComplete>(event->event).stats.success_rate, 100.0);
}

TEST(TaskExecutionEvent, EmptyListsAreValid) {
  auto update_event = read(update(""));
  ASSERT_TRUE(update_event) << update_event.error().full_message();
  EXPECT_TRUE(std::get<TasksUpdate>(update_event->event).tasks.empty());
  auto complete = read(R"({"subtype": "tasks_complete", "stats": {"total": 0, "completed": 0, "failed": 0,
                          "success_rate": 0.0}, "failed_tasks": []})");
  ASSERT_TRUE(complete) << complete.error().full_message();
  EXPECT_TRUE(std::get<TasksComplete>(complete->event).failed_tasks.empty());
}

TEST(TaskExecutionEvent, ExtraKeysAnywhereAreIgnored) {
  auto event = read(R"({"subtype": "tasks_update", "seq": 9,
                        "stats": {"total": 1, "pending": 0, "running": 1, "completed": 0, "failed": 0, "eta": 3},
                        "tasks": [)" +
                    task(R"(, "colour": "blue")") + "]}");
  ASSERT_TRUE(event) << event.error().full_message();
}

TEST(TaskExecutionEvent, WrittenFormReadsBack) {
  TaskExecutionNotificationEvent event{
      TasksUpdate{{2, 0, 1, 1, 0},
                  {TaskInfo{"a", TaskStatus::Completed, 2.25, "done", "text_instruction", "one", "meta", std::nullopt,
                            base::Json{{"k", 1}}},
                   TaskInfo{"b", TaskStatus::Running, std::nullopt, "", "text_instruction", "two", "", std::nullopt,
                            std::nullopt}}}};
  const base::Json written = to_json(event);
  EXPECT_EQ(base::to_compact(written).substr(0, 26), R"({"subtype":"tasks_update",)");
  auto back = base::read_json_value<TaskExecutionNotificationEvent>(written);
  ASSERT_TRUE(back) << back.error().full_message();
  EXPECT_EQ(*back, event);
}

// ---- What rejects an event --------------------------------------------------------------

TEST(TaskExecutionEvent, Rejections) {
  const std::pair<std::string, std::string_view> cases[] = {
      {R"({"type": "task_execution", "task_id": "t1", "output": "x"})", "missing field `subtype`"},
      {R"({"subtype": "progress", "task_id": "t1", "output": "x"})",
       "unknown variant `progress`, expected one of `line_output`, `tasks_update`, `tasks_complete`"},
      {R"({"subtype": 3})", "invalid type: integer `3`, expected variant identifier"},
      {R"("line_output")",
       "invalid type: string \"line_output\", expected internally tagged enum TaskExecutionNotificationEvent"},
      {R"({"subtype": "line_output", "task_id": "t1"})", "missing field `output`"},
      {R"({"subtype": "line_output", "task_id": 1, "output": "x"})", "invalid type: integer `1`, expected a string"},
      {R"({"subtype": "line_output", "task_id": "t1", "output": "a", "output": "b"})", "duplicate field `output`"},
      {R"({"subtype": "tasks_update", "tasks": []})", "missing field `stats`"},
      {R"({"subtype": "tasks_update", "stats": [], "tasks": []})",
       "invalid type: sequence, expected struct TaskExecutionStats"},
      {R"({"subtype": "tasks_update", "stats": {"total": 1, "pending": 0, "running": 0, "completed": 1}, "tasks": []})",
       "missing field `failed`"},
      {R"({"subtype": "tasks_update", "stats": {"total": -1, "pending": 0, "running": 0, "completed": 1, "failed": 0},
          "tasks": []})",
       "invalid value: integer `-1`, expected u64"},
      {update("").substr(0, update("").find(R"(, "tasks")")) + "}", "missing field `tasks`"},
      {update("7"), "invalid type: integer `7`, expected struct TaskInfo"},
      {R"({"subtype": "tasks_update", "stats": )" + std::string(kStats) + R"(, "tasks": {}})",
       "invalid type: map, expected a sequence"},
      {R"({"subtype": "tasks_complete", "stats": "all good", "failed_tasks": []})",
       "invalid type: string \"all good\", expected struct TaskCompletionStats"},
      {R"({"subtype": "tasks_complete", "stats": {"total": 1, "completed": 1, "failed": 0, "success_rate": "100%"},
          "failed_tasks": []})",
       "invalid type: string \"100%\", expected f64"},
      {R"({"subtype": "tasks_complete", "stats": {"total": 1, "completed": 1, "failed": 0, "success_rate": 1.0},
          "failed_tasks": [null]})",
       "invalid type: null, expected struct FailedTaskInfo"},
      {R"({"subtype": "tasks_complete", "stats": {"total": 1, "completed": 1, "failed": 0, "success_rate": 1.0},
          "failed_tasks": [{"id": "t"}]})",
       "missing field `name`"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(read_error(text), message) << text;
}

TEST(TaskExecutionEvent, TaskInfoRejections) {
  std::string without_metadata = task();
  without_metadata.erase(without_metadata.find(R"(, "task_metadata")"),
                         std::string_view(R"(, "task_metadata": "param=1")").size());
  EXPECT_EQ(read_error(update(without_metadata)), "missing field `task_metadata`");

  std::string lower_case = task();
  lower_case.replace(lower_case.find("Running"), 7, "running");
  EXPECT_EQ(read_error(update(lower_case)),
            "unknown variant `running`, expected one of `Pending`, `Running`, `Completed`, `Failed`");

  EXPECT_EQ(read_error(update(task(R"(, "duration_secs": "2s")"))), "invalid type: string \"2s\", expected f64");
  EXPECT_EQ(read_error(update(task(R"(, "error": false)"))), "invalid type: boolean `false`, expected a string");
  EXPECT_EQ(read_error(update(task(R"(, "id": "t2")"))), "duplicate field `id`");
}

}  // namespace
}  // namespace nuvex::turn
