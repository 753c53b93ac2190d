#include "core/turn/machine/assembly.hpp"

#include <algorithm>
#include <utility>

#include "agent_engine/session_run.hpp"
#include "core/context_limit/context_limit.hpp"
#include "core/context_management/compaction.hpp"
#include "core/context_management/tool_pair_summary.hpp"
#include "core/hooks/hook_manager.hpp"
#include "core/otel/gen_ai/gen_ai_telemetry.hpp"
#include "core/otel/span/span.hpp"
#include "core/otel/turn_span.hpp"
#include "core/turn/machine/bang_shell.hpp"
#include "core/turn/machine/catalogue.hpp"
#include "core/turn/machine/compaction.hpp"
#include "core/turn/machine/doctor.hpp"
#include "core/turn/machine/effects.hpp"
#include "core/turn/machine/entry_hook.hpp"
#include "core/turn/machine/exit_on_error.hpp"
#include "core/turn/machine/foreground_subagent.hpp"
#include "core/turn/machine/inference_telemetry.hpp"
#include "core/turn/machine/max_turns.hpp"
#include "core/turn/machine/project.hpp"
#include "core/turn/machine/provider_adapter.hpp"
#include "core/turn/machine/recipe.hpp"
#include "core/turn/machine/request_preparer.hpp"
#include "core/turn/machine/retry_operation.hpp"
#include "core/turn/machine/skills.hpp"
#include "core/turn/machine/slash_command.hpp"
#include "core/turn/machine/steer_operation.hpp"
#include "core/turn/machine/stop_hook.hpp"
#include "core/turn/machine/tool_approval_operation.hpp"
#include "core/turn/machine/tool_execution_operation.hpp"
#include "core/turn/machine/tool_pair_compaction.hpp"
#include "core/turn/machine/unknown_tool.hpp"
#include "core/turn/stop_hooks.hpp"
#include "providers/interactive_login.hpp"
#include "store/config/config.hpp"

namespace nuvex::turn::machine {

namespace {

// The driver's account of the turn, on the turn's "reply" span.
class ReplySpanTelemetry final : public agent_engine::TurnTelemetry {
 public:
  explicit ReplySpanTelemetry(otel::ReplySpanHandle span) : span_(std::move(span)) {}
  bool captures_message_content() const override { return otel::gen_ai_telemetry::capture_message_content(); }
  void turn_started(const agent_engine::TurnStart& start) override {
    if (!span_) return;
    span_->record([&](otel::ReplySpan& s) {
      s.agent_name = start.agent_name;
      if (start.input) s.trace_input = *start.input;
    });
  }
  // Lets go of the span here: the driver's thread may outlive the stream's end.
  void turn_ended(const agent_engine::TurnEnd& end) override {
    if (!span_) return;
    span_->record([&](otel::ReplySpan& s) {
      if (end.output) {
        s.trace_output = *end.output;
        s.output_messages = otel::gen_ai_telemetry::simple_output_json(*end.output);
      }
      otel::gen_ai_telemetry::record_usage(s, end.usage);
    });
    span_.reset();
  }

 private:
  otel::ReplySpanHandle span_;
};

// What the driver's thread holds for the turn: the settings it read, the
// span current where the turn was started, so the machine's chat spans and
// tool spans join the turn's trace, and whether someone at the terminal may
// finish a browser sign-in that a model call needs.
struct DriverHold {
  DriverHold(const std::shared_ptr<const config::Mapping>& settings,
             const std::optional<otel::span::SpanContext>& parent, std::optional<bool> interactive_login)
      : pin(config::Config::global(), settings),
        span(parent),
        login(providers::INTERACTIVE_LOGIN, std::move(interactive_login)) {}
  config::Config::Pin pin;
  otel::span::Scope span;
  base::TaskLocal<bool>::Scope login;
};

}  // namespace

AssemblySettings read_assembly_settings(const agents::types::SessionConfig& config, std::size_t context_limit) {
  const auto& settings = config::Config::global();
  AssemblySettings out;
  out.max_turns = config.max_turns ? *config.max_turns
                                   : settings.get_param<std::uint32_t>("NUVEX_MAX_TURNS").value_or(out.max_turns);
  out.retry_timeout_seconds =
      settings.get_param<std::uint64_t>("NUVEX_RECIPE_RETRY_TIMEOUT_SECONDS").value_or(out.retry_timeout_seconds);
  out.on_failure_timeout_seconds = settings.get_param<std::uint64_t>("NUVEX_RECIPE_ON_FAILURE_TIMEOUT_SECONDS")
                                       .value_or(out.on_failure_timeout_seconds);
  out.stop_hook_block_cap = turn::stop_hook_block_cap();
  out.auto_compact_threshold = context_management::configured_auto_compact_threshold();
  if (auto cutoff = settings.get_param<std::uint64_t>(context_management::kToolCallCutoffKey)) {
    out.tool_call_cutoff = static_cast<std::size_t>(*cutoff);
  } else {
    out.tool_call_cutoff = context_management::compute_tool_call_cutoff(context_limit, out.auto_compact_threshold);
  }
  out.tool_pair_summarization = context_management::tool_pair_summarization_enabled();
  return out;
}

base::Result<std::size_t> assembly_context_limit(const provider_types::Provider& provider, std::string_view model_name,
                                                 const base::CancellationToken& token) {
  auto limit = context_limit::get_context_limit(provider, model_name, token);
  if (!limit) return std::unexpected(limit.error().into_error());
  return *limit;
}

base::Result<AssembledMachine> create_state_machine(agents::Agent& agent, const turn::TurnContext& turn,
                                                    const agents::types::SessionConfig& config,
                                                    const base::CancellationToken& token) {
  const std::string& id = config.id;
  auto self = agent.shared_from_this();
  const auto pin = turn.pin();
  if (!turn.provider) return base::fail(std::string(agents::PROVIDER_NOT_SET));
  const auto& provider = turn.provider;
  auto model_config = NUVEX_TRY(agents::effective_model_config_for_session(
      turn.session, [](const session::Session& s) { return agents::model_config_of_session_record(&s); },
      *agent.provider_slot()));

  AssembledMachine out;
  out.context_limit = NUVEX_TRY(assembly_context_limit(*provider, model_config.model_name, token));
  out.settings = read_assembly_settings(config, out.context_limit);
  out.provider_manages_context = provider->manages_own_context();
  auto confirmations = agent.confirmation_coordinator()->session(id);

  std::vector<std::shared_ptr<NuvexOperation>> operations = {
      std::make_shared<MaxTurnsOperation>(out.settings.max_turns),
      // A provider that keeps its own context is never compacted here, and
      // its tool pairs are never summarised whatever the setting says.
      std::make_shared<ToolPairCompactionOperation>(
          model_config, provider, out.settings.tool_call_cutoff,
          out.settings.tool_pair_summarization && !out.provider_manages_context),
      ToolApprovalOperation::for_agent(self),
      ToolExecutionOperation::for_agent(self, id, turn.facts),
      std::make_shared<UnknownToolOperation>(agent.hook_manager()),
      std::make_shared<ExitOnErrorOperation>(),
  };
  if (!out.provider_manages_context)
    operations.push_back(std::make_shared<CompactionOperation>(provider, model_config, out.context_limit,
                                                               out.settings.auto_compact_threshold, false));
  operations.push_back(SkillOperation::for_agent(agent, id));
  operations.push_back(std::make_shared<RecipeOperation>(provider, agent.hook_manager()));
  operations.push_back(
      RetryOperation::for_agent(self, out.settings.retry_timeout_seconds, out.settings.on_failure_timeout_seconds));
  operations.push_back(std::make_shared<BangShellOperation>());
  operations.push_back(std::make_shared<DoctorOperation>(self));
  operations.push_back(std::make_shared<ProjectOperation>(agent.prompt()->project_reader()));

  // The slash-command operation offers a command to its own copy of the
  // list (in list order), then to the status operation.
  // The foreground subagents run under the machine's token, a child of the
  // turn's, so dropping one run stops only what that run started.
  const auto machine_token = token.child_token();
  operations.push_back(std::make_shared<SteerOperation>(agent.steering_queue(id), agent.hook_manager()));
  operations.push_back(
      std::make_shared<ForegroundSubagentOperation>(agent.sessions(), agent.mcp_apps_enabled(), machine_token));
  operations.push_back(std::make_shared<StopHookOperation>(agent.hook_manager(), out.settings.stop_hook_block_cap));

  auto held = operations;
  std::ranges::stable_sort(held, {}, [](const std::shared_ptr<NuvexOperation>& operation) {
    return catalogue_position(operation->name()).value_or(OPERATION_ORDER.size());
  });
  held.push_back(std::make_shared<StatusOperation>(model_config, provider));
  operations.push_back(std::make_shared<SlashCommandOperation>(std::move(held)));
  // Not in the slash-command operation's copy: a command is never offered
  // to the entry hook.
  operations.push_back(std::make_shared<EntryHookOperation>(agent.hook_manager()));

  // The product's preparer, never the engine's identity one: that one knows
  // nothing of extensions, prompts or the turn context.
  auto runner = std::make_shared<NuvexInferenceRunner>(
      std::make_shared<NuvexInferenceProvider>(provider, turn.values.thinking_effort), std::move(model_config),
      std::make_shared<NuvexInferenceRequestPreparer>(self, confirmations, out.context_limit, turn.lease),
      std::make_shared<inference::ChatSpanTelemetry>());

  auto steps = NUVEX_TRY(catalogue_steps(std::move(operations), std::move(runner)));
  out.machine = std::make_shared<NuvexStateMachine>(std::move(steps), machine_token);
  return out;
}

base::Result<turn_types::AgentEventStream> stream_state_machine_session(agents::Agent& agent,
                                                                        const turn::TurnContext& turn,
                                                                        const agents::types::SessionConfig& config,
                                                                        const base::CancellationToken& token,
                                                                        std::shared_ptr<session::TurnLease> lease) {
  auto assembled = NUVEX_TRY(create_state_machine(agent, turn, config, token));
  // As the classic loop decides whether its last write gives the lease back.
  auto nothing_follows = [agent = agent.shared_from_this(), id = config.id] {
    return !agent->has_pending_steers(id) && !agent->hook_manager()->has_hooks(hooks::HookEvent::Stop);
  };
  auto store = std::make_shared<SessionManagerStore>(agent.sessions(), turn.session, std::move(lease),
                                                     std::move(nothing_follows));
  // The steps read the turn's settings, as everything else the turn runs does.
  agent_engine::DriverScope pinned = [settings = turn.settings, parent = otel::span::capture(),
                                      interactive = providers::INTERACTIVE_LOGIN.current()]() -> std::shared_ptr<void> {
    return std::make_shared<DriverHold>(settings, parent, interactive);
  };
  std::shared_ptr<agent_engine::TurnTelemetry> telemetry;
  if (turn.span) telemetry = std::make_shared<ReplySpanTelemetry>(turn.span);
  return agent_engine::session_event_stream(std::move(assembled.machine), std::move(store), config.id,
                                            std::move(telemetry), std::move(pinned));
}

}  // namespace nuvex::turn::machine
