#include "core/agents/subagent_execution_tool.hpp"

#include <array>
#include <utility>

#include "base/overloaded.hpp"

namespace nuvex::agents {

namespace {

using base::Json;
using base::Result;
using Object = Json::object_t;

constexpr std::array<std::string_view, 4> kStatusNames = {"Pending", "Running", "Completed", "Failed"};

// The members of `v` named in `keys`, in that order (nullptr when absent).
template <std::size_t N>
std::array<Json*, N> members(Json& v, const std::array<std::string_view, N>& keys) {
  std::array<Json*, N> found{};
  for (auto& [k, m] : v.get_ref<Object&>()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (k == keys[i]) found[i] = &m;
    }
  }
  return found;
}

Result<std::uint64_t> required_u64(Json* v, std::string_view key) {
  if (!v) return std::unexpected(base::missing_field(key));
  return base::read_u64(*v);
}

Result<double> required_f64(Json* v, std::string_view key) {
  if (!v) return std::unexpected(base::missing_field(key));
  return base::read_f64(*v);
}

template <class T>
Result<std::vector<T>> required_sequence(Json* v, std::string_view key) {
  if (!v) return std::unexpected(base::missing_field(key));
  return base::read_json_value<std::vector<T>>(*v);
}

template <class T>
Json sequence(const std::vector<T>& items) {
  Json out = Json::array();
  for (const auto& item : items) out.push_back(to_json(item));
  return out;
}

Result<TaskLineOutput> read_line_output(Json& v) {
  auto [task_id, output] = members<2>(v, {"task_id", "output"});
  TaskLineOutput e;
  e.task_id = NUVEX_TRY(base::take_required_string(task_id, "task_id"));
  e.output = NUVEX_TRY(base::take_required_string(output, "output"));
  return e;
}

}  // namespace

Json to_json(TaskStatus status) { return Json(kStatusNames[static_cast<std::size_t>(status)]); }

Json to_json(const TaskExecutionStats& s) {
  return Json{{"total", s.total},
              {"pending", s.pending},
              {"running", s.running},
              {"completed", s.completed},
              {"failed", s.failed}};
}

Json to_json(const TaskCompletionStats& s) {
  return Json{{"total", s.total}, {"completed", s.completed}, {"failed", s.failed}, {"success_rate", s.success_rate}};
}

Json to_json(const TaskInfo& t) {
  return Json{{"id", t.id},
              {"status", to_json(t.status)},
              {"duration_secs", t.duration_secs ? Json(*t.duration_secs) : Json(nullptr)},
              {"current_output", t.current_output},
              {"task_type", t.task_type},
              {"task_name", t.task_name},
              {"task_metadata", t.task_metadata},
              {"error", t.error ? Json(*t.error) : Json(nullptr)},
              {"result_data", t.result_data.value_or(nullptr)}};
}

Json to_json(const FailedTaskInfo& f) {
  return Json{{"id", f.id}, {"name", f.name}, {"error", f.error ? Json(*f.error) : Json(nullptr)}};
}

Result<TaskStatus> from_json(Json& v, base::Tag<TaskStatus>) {
  if (!v.is_string()) return std::unexpected(base::invalid_type(v, "enum TaskStatus"));
  const auto& name = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (name == kStatusNames[i]) return static_cast<TaskStatus>(i);
  }
  return std::unexpected(base::unknown_variant(name, kStatusNames));
}

Result<TaskExecutionStats> from_json(Json& v, base::Tag<TaskExecutionStats>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct TaskExecutionStats"));
  auto [total, pending, running, completed, failed] =
      members<5>(v, {"total", "pending", "running", "completed", "failed"});
  TaskExecutionStats s;
  s.total = NUVEX_TRY(required_u64(total, "total"));
  s.pending = NUVEX_TRY(required_u64(pending, "pending"));
  s.running = NUVEX_TRY(required_u64(running, "running"));
  s.completed = NUVEX_TRY(required_u64(completed, "completed"));
  s.failed = NUVEX_TRY(required_u64(failed, "failed"));
  return s;
}

Result<TaskCompletionStats> from_json(Json& v, base::Tag<TaskCompletionStats>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct TaskCompletionStats"));
  auto [total, completed, failed, success_rate] = members<4>(v, {"total", "completed", "failed", "success_rate"});
  TaskCompletionStats s;
  s.total = NUVEX_TRY(required_u64(total, "total"));
  s.completed = NUVEX_TRY(required_u64(completed, "completed"));
  s.failed = NUVEX_TRY(required_u64(failed, "failed"));
  s.success_rate = NUVEX_TRY(required_f64(success_rate, "success_rate"));
  return s;
}

Result<TaskInfo> from_json(Json& v, base::Tag<TaskInfo>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct TaskInfo"));
  auto [id, status, duration_secs, current_output, task_type, task_name, task_metadata, error, result_data] =
      members<9>(v, {"id", "status", "duration_secs", "current_output", "task_type", "task_name", "task_metadata",
                     "error", "result_data"});
  TaskInfo t;
  t.id = NUVEX_TRY(base::take_required_string(id, "id"));
  if (!status) return std::unexpected(base::missing_field("status"));
  t.status = NUVEX_TRY(from_json(*status, base::Tag<TaskStatus>{}));
  if (base::present(duration_secs)) t.duration_secs = NUVEX_TRY(base::read_f64(*duration_secs));
  t.current_output = NUVEX_TRY(base::take_required_string(current_output, "current_output"));
  t.task_type = NUVEX_TRY(base::take_required_string(task_type, "task_type"));
  t.task_name = NUVEX_TRY(base::take_required_string(task_name, "task_name"));
  t.task_metadata = NUVEX_TRY(base::take_required_string(task_metadata, "task_metadata"));
  t.error = NUVEX_TRY(base::take_optional_string(error));
  t.result_data = base::take_optional_value(result_data);
  return t;
}

Result<FailedTaskInfo> from_json(Json& v, base::Tag<FailedTaskInfo>) {
  if (!v.is_object()) return std::unexpected(base::invalid_type(v, "struct FailedTaskInfo"));
  auto [id, name, error] = members<3>(v, {"id", "name", "error"});
  FailedTaskInfo f;
  f.id = NUVEX_TRY(base::take_required_string(id, "id"));
  f.name = NUVEX_TRY(base::take_required_string(name, "name"));
  f.error = NUVEX_TRY(base::take_optional_string(error));
  return f;
}

namespace {

Result<TasksUpdate> read_tasks_update(Json& v) {
  auto [stats, tasks] = members<2>(v, {"stats", "tasks"});
  TasksUpdate e;
  if (!stats) return std::unexpected(base::missing_field("stats"));
  e.stats = NUVEX_TRY(from_json(*stats, base::Tag<TaskExecutionStats>{}));
  e.tasks = NUVEX_TRY(required_sequence<TaskInfo>(tasks, "tasks"));
  return e;
}

Result<TasksComplete> read_tasks_complete(Json& v) {
  auto [stats, failed_tasks] = members<2>(v, {"stats", "failed_tasks"});
  TasksComplete e;
  if (!stats) return std::unexpected(base::missing_field("stats"));
  e.stats = NUVEX_TRY(from_json(*stats, base::Tag<TaskCompletionStats>{}));
  e.failed_tasks = NUVEX_TRY(required_sequence<FailedTaskInfo>(failed_tasks, "failed_tasks"));
  return e;
}

}  // namespace

Json to_json(const TaskExecutionNotificationEvent& e) {
  return std::visit(
      base::Overloaded{
          [](const TaskLineOutput& l) {
            return Json{{"subtype", "line_output"}, {"task_id", l.task_id}, {"output", l.output}};
          },
          [](const TasksUpdate& u) {
            return Json{{"subtype", "tasks_update"}, {"stats", to_json(u.stats)}, {"tasks", sequence(u.tasks)}};
          },
          [](const TasksComplete& c) {
            return Json{
                {"subtype", "tasks_complete"}, {"stats", to_json(c.stats)}, {"failed_tasks", sequence(c.failed_tasks)}};
          },
      },
      e.event);
}

Result<TaskExecutionNotificationEvent> from_json(Json& v, base::Tag<TaskExecutionNotificationEvent>) {
  if (!v.is_object()) {
    return std::unexpected(base::invalid_type(v, "internally tagged enum TaskExecutionNotificationEvent"));
  }
  Json* tag = base::find_member(v, "subtype");
  if (!tag) return std::unexpected(base::missing_field("subtype"));
  if (!tag->is_string()) return std::unexpected(base::invalid_type(*tag, "variant identifier"));
  const std::string subtype = tag->get<std::string>();
  if (subtype == "line_output") return TaskExecutionNotificationEvent{NUVEX_TRY(read_line_output(v))};
  if (subtype == "tasks_update") return TaskExecutionNotificationEvent{NUVEX_TRY(read_tasks_update(v))};
  if (subtype == "tasks_complete") return TaskExecutionNotificationEvent{NUVEX_TRY(read_tasks_complete(v))};
  return std::unexpected(base::unknown_variant(subtype, {"line_output", "tasks_update", "tasks_complete"}));
}

}  // namespace nuvex::agents
