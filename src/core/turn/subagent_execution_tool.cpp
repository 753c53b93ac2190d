#include "core/turn/subagent_execution_tool.hpp"

#include <array>
#include <limits>
#include <utility>

#include "base/log.hpp"
#include "base/overloaded.hpp"
#include "core/agents/final_output_tool.hpp"
#include "core/agents/tool_confirmation_coordinator.hpp"
#include "core/turn/agent_names.hpp"
#include "core/turn/classic_loop.hpp"
#include "core/turn/persistence.hpp"
#include "core/turn/state_machine/engine.hpp"
#include "core/turn/state_machine/operation.hpp"
#include "core/turn/state_machine/ops_foreground_subagent.hpp"
#include "core/turn/subagent_handler.hpp"
#include "core/turn/turn_context.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/init/create.hpp"

namespace nuvex::turn {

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

// ---- foreground subagents ----

namespace {

std::optional<std::uint32_t> stored_turn_limit(const base::Json& recipe) {
  if (!recipe.is_object()) return std::nullopt;
  const auto settings = recipe.find("settings");
  if (settings == recipe.end() || !settings->is_object()) return std::nullopt;
  const auto limit = settings->find("max_turns");
  if (limit == settings->end() || !limit->is_number_unsigned()) return std::nullopt;
  const auto value = limit->get<std::uint64_t>();
  if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

// What a turn started here holds until its stream ends or is dropped; the
// agent goes last, the guards refer to its state.
struct SessionRunHold {
  std::shared_ptr<Agent> agent;
  std::unique_ptr<ActiveTurns::Guard> active;
  std::optional<ActiveTurnGuard> turn;
};

}  // namespace

base::Result<ForegroundSubagent> from_foreground_subagent_session(std::shared_ptr<session::SessionManager> sessions,
                                                                  const session::Session& session,
                                                                  std::optional<bool> mcp_apps_enabled) {
  const std::string& id = session.id;
  if (session.session_type != session::SessionType::SubAgent) return base::fail("Session " + id + " is not a subagent");
  if (!session.recipe) return base::fail("Subagent " + id + " has no saved recipe");
  const auto max_turns = stored_turn_limit(*session.recipe);
  if (!max_turns) return base::fail("Subagent " + id + " has no saved turn limit");
  if (!session.provider_name) return base::fail("Subagent " + id + " has no saved provider");
  if (!session.model_config) return base::fail("Subagent " + id + " has no saved model");
  const auto selection = session::EnabledExtensionsState::from_extension_data(session.extension_data);
  if (!selection) return base::fail("Subagent " + id + " has no saved extension selection");

  auto provider = NUVEX_TRY(
      providers::init::create_with_working_dir(*session.provider_name, selection->extensions, session.working_dir));
  if (auto selected = provider->apply_model_selection(*session.model_config, {}); !selected)
    return std::unexpected(selected.error().into_error());

  AgentConfig config;
  config.session_manager = std::move(sessions);
  config.permission_manager = NUVEX_TRY(config::PermissionManager::instance());
  config.nuvex_mode = session.nuvex_mode;
  config.disable_session_naming = true;
  config.cli_host = true;
  config.disable_hooks = true;
  config.mcp_apps_enabled = mcp_apps_enabled;
  auto agent = Agent::with_config(std::move(config));
  agent->provider_slot()->set(std::move(provider));

  for (const auto& extension : selection->extensions)
    if (auto added = agent->add_extension(extension, id); !added)
      base::log::debug("Failed to add extension '" + extension.name() + "' to subagent: " + added.error().display());

  std::string instructions;
  if (const auto it = session.recipe->find("instructions"); it != session.recipe->end() && it->is_string())
    instructions = it->get<std::string>();
  agent->override_system_prompt(NUVEX_TRY(build_subagent_prompt(*agent, id, *max_turns, instructions)));

  std::optional<types::RetryConfig> retry;
  if (const auto it = session.recipe->find("retry"); it != session.recipe->end() && !it->is_null()) {
    base::Json copy = *it;
    retry = NUVEX_TRY(base::read_json_value<types::RetryConfig>(copy));
  }
  return ForegroundSubagent{std::move(agent), {id, std::nullopt, *max_turns, std::move(retry)}};
}

ForegroundSubagentOutcome ForegroundSubagentRunner::run() && {
  const std::string id = session_.id;
  std::optional<std::string> failure;
  {
    auto built = from_foreground_subagent_session(sessions_, session_, mcp_apps_enabled_);
    if (!built) {
      failure = built.error().full_message();
    } else if (auto stream = stream_state_machine_session(*built->agent, built->session_config, token_); !stream) {
      failure = stream.error().message();
    } else {
      // The run stores its own messages; the outcome is read back below.
      while (auto item = stream->next())
        if (!*item) {
          failure = item->error().message();
          break;
        }
    }
  }

  auto stored = sessions_->get_session(id, true, {});
  if (!stored) return std::unexpected(stored.error().message());
  const conversation::Conversation conversation = stored->conversation.value_or(conversation::Conversation());
  if (auto output = FinalOutputTool::successful_output(conversation.messages())) return std::move(*output);
  if (failure) return std::unexpected(std::move(*failure));
  if (const auto kind = state_machine::operation::trailing_error(conversation))
    return std::unexpected(std::string(conversation::debug_name(*kind)));
  return std::unexpected(failure_reason(conversation.messages()));
}

base::Result<agent_engine::AgentEventStream> stream_state_machine_session(agents::Agent& agent,
                                                                          types::SessionConfig config,
                                                                          base::CancellationToken token) {
  auto self = agent.shared_from_this();
  const std::string id = config.id;
  auto hold = std::make_shared<SessionRunHold>();
  hold->agent = self;
  hold->turn.emplace(NUVEX_TRY(agent.confirmation_coordinator()->session(id)->try_start_turn()));
  hold->active = std::make_unique<ActiveTurns::Guard>(agent.active_turns(), id);

  if (auto engine = state_machine::registered_engine()) {
    auto guard = std::move(*hold->turn);
    hold->turn.reset();
    auto stream = NUVEX_TRY(session_context::with_session_id(
        id, [&] { return engine->stream_state_machine_turn(self, config, std::move(token), std::move(guard)); }));
    return holding(session_context::with_session_id_stream(id, std::move(stream)), std::move(hold));
  }

  // No engine built in: the classic loop continues the stored conversation.
  auto started = NUVEX_TRY(TurnContext::begin(agent, id));
  if (!started.session.conversation) started.session.conversation.emplace();
  auto turn = run_turn_on_pool(
      id,
      [self, input = ClassicTurnInput{std::move(started), std::move(config), std::move(token)}](
          TurnSink& sink) mutable { run_classic_turn(self, std::move(input), sink); },
      std::move(hold));
  // A classic turn only emits its turn-limit notice, but the outcome of a
  // session run here is read back from the store (`failure_reason`), so the
  // notice is kept with the session's messages, as the state machine keeps
  // it; without it the reason would be the hidden turn context block.
  return agent_engine::AgentEventStream([turn = std::move(turn), sessions = agent.sessions(),
                                         id](const base::CancellationToken& poll) mutable -> std::optional<TurnItem> {
    auto item = turn.next(poll);
    if (!item || !*item) return item;
    auto* event = std::get_if<agent_engine::MessageEvent>(&**item);
    if (!event || event->message.role != conversation::Role::Assistant ||
        event->message.as_concat_text() != MAX_TURNS_NOTICE)
      return item;
    auto stored = persist_message_with_id(*sessions, id, event->message);
    if (!stored) {
      base::log::warn("Failed to save the turn limit notice to the subagent session: " + stored.error().message());
      return item;
    }
    event->message = std::move(*stored);
    return item;
  });
}

void cancel_foreground_subagents(agents::Agent& agent, std::string_view parent_session_id) {
  const auto& sessions = agent.sessions();
  auto session = sessions->get_session(parent_session_id, true, {});
  if (!session) {
    base::log::error("Failed to record cancelled foreground subagents", {{"error", session.error().message()}});
    return;
  }
  if (!session->conversation) return;
  const auto message =
      state_machine::ops_foreground_subagent::subagent_cancelled_message(session->conversation->messages());
  if (!message) return;
  if (auto added = sessions->add_message(parent_session_id, *message, {}); !added)
    base::log::error("Failed to record cancelled foreground subagents", {{"error", added.error().message()}});
}

}  // namespace nuvex::turn
