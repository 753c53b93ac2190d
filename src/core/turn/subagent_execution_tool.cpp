#include "core/turn/subagent_execution_tool.hpp"

#include <array>
#include <limits>
#include <utility>

#include "base/log.hpp"
#include "base/record_codec.hpp"
#include "core/agents/final_output_tool.hpp"
#include "core/agents/tool_confirmation_coordinator.hpp"
#include "core/turn/agent_names.hpp"
#include "core/turn/classic_loop.hpp"
#include "core/turn/persistence.hpp"
#include "core/turn/seam/engine.hpp"
#include "core/turn/seam/operation.hpp"
#include "core/turn/seam/ops_foreground_subagent.hpp"
#include "core/turn/subagent_handler.hpp"
#include "core/turn/turn_context.hpp"
#include "core/turn/turn_handle.hpp"
#include "core/turn/turn_handle_parts.hpp"
#include "core/turn/unattended_run.hpp"
#include "provider_types/session_context/session_context.hpp"
#include "providers/init/create.hpp"

namespace nuvex::turn {

namespace {

using base::Json;
using base::Result;
namespace codec = base::codec;

constexpr std::array<std::string_view, 4> kStatusNames = {"Pending", "Running", "Completed", "Failed"};

constexpr auto kExecutionStatsFields =
    codec::record<TaskExecutionStats>("TaskExecutionStats", codec::required("total", &TaskExecutionStats::total),
                                      codec::required("pending", &TaskExecutionStats::pending),
                                      codec::required("running", &TaskExecutionStats::running),
                                      codec::required("completed", &TaskExecutionStats::completed),
                                      codec::required("failed", &TaskExecutionStats::failed))
        .objects_only()
        .in_table_order();

constexpr auto kCompletionStatsFields =
    codec::record<TaskCompletionStats>("TaskCompletionStats", codec::required("total", &TaskCompletionStats::total),
                                       codec::required("completed", &TaskCompletionStats::completed),
                                       codec::required("failed", &TaskCompletionStats::failed),
                                       codec::required("success_rate", &TaskCompletionStats::success_rate))
        .objects_only()
        .in_table_order();

// The result data is any value; null reads as absent.
constexpr auto kTaskInfoFields =
    codec::record<TaskInfo>(
        "TaskInfo", codec::required("id", &TaskInfo::id), codec::required("status", &TaskInfo::status),
        codec::optional_null("duration_secs", &TaskInfo::duration_secs),
        codec::required("current_output", &TaskInfo::current_output),
        codec::required("task_type", &TaskInfo::task_type), codec::required("task_name", &TaskInfo::task_name),
        codec::required("task_metadata", &TaskInfo::task_metadata), codec::optional_null("error", &TaskInfo::error),
        codec::optional_null("result_data", &TaskInfo::result_data))
        .objects_only()
        .in_table_order();

constexpr auto kFailedTaskFields =
    codec::record<FailedTaskInfo>("FailedTaskInfo", codec::required("id", &FailedTaskInfo::id),
                                  codec::required("name", &FailedTaskInfo::name),
                                  codec::optional_null("error", &FailedTaskInfo::error))
        .objects_only()
        .in_table_order();

constexpr auto kLineOutputFields =
    codec::record<TaskLineOutput>("TaskLineOutput", codec::required("task_id", &TaskLineOutput::task_id),
                                  codec::required("output", &TaskLineOutput::output))
        .objects_only()
        .in_table_order();

constexpr auto kTasksUpdateFields =
    codec::record<TasksUpdate>("TasksUpdate", codec::required("stats", &TasksUpdate::stats),
                               codec::required("tasks", &TasksUpdate::tasks))
        .objects_only()
        .in_table_order();

constexpr auto kTasksCompleteFields =
    codec::record<TasksComplete>("TasksComplete", codec::required("stats", &TasksComplete::stats),
                                 codec::required("failed_tasks", &TasksComplete::failed_tasks))
        .objects_only()
        .in_table_order();

constexpr auto kEvents = codec::tagged<TaskExecutionNotificationEvent>(
    "subtype", "TaskExecutionNotificationEvent", codec::alternative<TaskLineOutput>("line_output"),
    codec::alternative<TasksUpdate>("tasks_update"), codec::alternative<TasksComplete>("tasks_complete"));

}  // namespace

Json to_json(TaskStatus status) { return Json(kStatusNames[static_cast<std::size_t>(status)]); }

Json to_json(const TaskExecutionStats& s) { return codec::write(kExecutionStatsFields, s); }
Json to_json(const TaskCompletionStats& s) { return codec::write(kCompletionStatsFields, s); }
Json to_json(const TaskInfo& t) { return codec::write(kTaskInfoFields, t); }
Json to_json(const FailedTaskInfo& f) { return codec::write(kFailedTaskFields, f); }

Result<TaskStatus> from_json(Json& v, base::Tag<TaskStatus>) {
  if (!v.is_string()) return std::unexpected(base::invalid_type(v, "enum TaskStatus"));
  const auto& name = v.get_ref<const std::string&>();
  for (std::size_t i = 0; i < kStatusNames.size(); ++i) {
    if (name == kStatusNames[i]) return static_cast<TaskStatus>(i);
  }
  return std::unexpected(base::unknown_variant(name, kStatusNames));
}

Result<TaskExecutionStats> from_json(Json& v, base::Tag<TaskExecutionStats>) {
  return codec::read(kExecutionStatsFields, v);
}
Result<TaskCompletionStats> from_json(Json& v, base::Tag<TaskCompletionStats>) {
  return codec::read(kCompletionStatsFields, v);
}
Result<TaskInfo> from_json(Json& v, base::Tag<TaskInfo>) { return codec::read(kTaskInfoFields, v); }
Result<FailedTaskInfo> from_json(Json& v, base::Tag<FailedTaskInfo>) { return codec::read(kFailedTaskFields, v); }

// The kinds of event are read as records of their own; these are found by
// argument-dependent lookup from the kind table.
static Json to_json(const TaskLineOutput& e) { return codec::write(kLineOutputFields, e); }
static Result<TaskLineOutput> from_json(Json& v, base::Tag<TaskLineOutput>) {
  return codec::read(kLineOutputFields, v);
}
static Json to_json(const TasksUpdate& e) { return codec::write(kTasksUpdateFields, e); }
static Result<TasksUpdate> from_json(Json& v, base::Tag<TasksUpdate>) { return codec::read(kTasksUpdateFields, v); }
static Json to_json(const TasksComplete& e) { return codec::write(kTasksCompleteFields, e); }
static Result<TasksComplete> from_json(Json& v, base::Tag<TasksComplete>) {
  return codec::read(kTasksCompleteFields, v);
}

Json to_json(const TaskExecutionNotificationEvent& e) { return codec::write_union(kEvents, e.event); }

Result<TaskExecutionNotificationEvent> from_json(Json& v, base::Tag<TaskExecutionNotificationEvent>) {
  return codec::read_union(kEvents, v);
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
    // Nobody can answer the subagent's approval requests: they are refused.
    std::optional<ActiveTurns::Guard> unattended;
    if (built) unattended.emplace(built->agent->unattended_turns(), id);
    if (!built) {
      failure = built.error().full_message();
    } else if (auto stream = stream_state_machine_session(*built->agent, built->session_config, token_); !stream) {
      failure = stream.error().message();
    } else {
      // The run stores its own messages; the outcome is read back below. A
      // question of its tools is declined at once: nobody is there to answer.
      auto handle = handle_over(*built->agent, id, token_, AfterCancel::Drain, std::move(*stream));
      if (auto failed = run_unattended(handle)) failure = failed->error.message();
    }
  }

  auto stored = sessions_->get_session(id, true, {});
  if (!stored) return std::unexpected(stored.error().message());
  const conversation::Conversation conversation = stored->conversation.value_or(conversation::Conversation());
  if (auto output = FinalOutputTool::successful_output(conversation.messages())) return std::move(*output);
  if (failure) return std::unexpected(std::move(*failure));
  if (const auto kind = seam::operation::trailing_error(conversation))
    return std::unexpected(std::string(conversation::debug_name(*kind)));
  return std::unexpected(failure_reason(conversation.messages()));
}

base::Result<turn_types::AgentEventStream> stream_state_machine_session(agents::Agent& agent,
                                                                        types::SessionConfig config,
                                                                        base::CancellationToken token) {
  auto self = agent.shared_from_this();
  const std::string id = config.id;
  auto hold = std::make_shared<SessionRunHold>();
  hold->agent = self;
  hold->turn.emplace(NUVEX_TRY(agent.confirmation_coordinator()->session(id)->try_start_turn()));
  hold->active = std::make_unique<ActiveTurns::Guard>(agent.active_turns(), id);

  // The one read of the session and of the settings for the run, whichever
  // engine runs it.
  auto started = NUVEX_TRY(TurnContext::begin(agent, id));
  if (auto engine = seam::registered_engine()) {
    auto guard = std::move(*hold->turn);
    hold->turn.reset();
    auto stream = NUVEX_TRY(session_context::with_session_id(id, [&] {
      const auto pin = started.pin();
      return engine->stream_state_machine_turn(self, std::move(started), config, std::move(token), std::move(guard));
    }));
    return holding(session_context::with_session_id_stream(id, std::move(stream)), std::move(hold));
  }

  // No engine built in: the classic loop continues the stored conversation.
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
  return turn_types::AgentEventStream([turn = std::move(turn), sessions = agent.sessions(),
                                       id](const base::CancellationToken& poll) mutable -> std::optional<TurnItem> {
    auto item = turn.next(poll);
    if (!item || !*item) return item;
    auto* event = std::get_if<turn_types::MessageEvent>(&**item);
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
      seam::ops_foreground_subagent::subagent_cancelled_message(session->conversation->messages());
  if (!message) return;
  if (auto added = sessions->add_message(parent_session_id, *message, {}); !added)
    base::log::error("Failed to record cancelled foreground subagents", {{"error", added.error().message()}});
}

}  // namespace nuvex::turn
