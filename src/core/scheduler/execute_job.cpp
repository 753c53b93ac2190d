#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/agents/agent.hpp"
#include "core/agents/final_output_tool.hpp"
#include "core/otel/posthog.hpp"
#include "core/plugins/mcp_servers.hpp"
#include "core/recipe/build_recipe.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/turn/seam/engine.hpp"
#include "core/turn/turn_handle.hpp"
#include "core/turn/unattended_run.hpp"
#include "providers/init/create.hpp"
#include "providers/model_setup.hpp"
#include "store/config/config.hpp"
#include "store/config/extensions.hpp"
#include "store/config/permission_file.hpp"

namespace nuvex::scheduler {

namespace {

constexpr std::string_view kSessionType = "schedule";
constexpr std::string_view kInterface = "scheduler";
constexpr std::string_view kNoStructuredAnswer = "The run ended without the structured answer the recipe asks for.";

// Analytics never hold a run up: each event goes out on a thread of its own.
void send_detached(std::string name, base::Json properties) {
  std::thread([name = std::move(name), properties = std::move(properties)] {
    if (auto sent = otel::posthog::emit_event(name, properties); !sent)
      base::log::debug("Failed to send schedule telemetry: " + sent.error().message());
  }).detach();
}

bool has_text(const std::optional<std::string>& text) { return text && !base::trim_white_space(*text).empty(); }

}  // namespace

base::Result<std::string> execute_job(const ScheduledJob& job, std::shared_ptr<JobsTable> jobs,
                                      const std::string& job_id, base::CancellationToken token,
                                      std::shared_ptr<session::SessionManager> sessions, const JobRunReports& reports) {
  if (job.source.empty()) return job.id;

  const std::filesystem::path source(job.source);
  // The copy was checked against the bound when it was scheduled; the file
  // may have been replaced since.
  std::string text = NUVEX_TRY(base::read_file_within(source, kMaxRecipeBytes));
  if (!base::is_valid_utf8(text)) return base::fail(fmt::format("Recipe file {} is not valid UTF-8", job.source));
  std::filesystem::path recipe_dir;
  if (job.recipe_base_dir) recipe_dir = *job.recipe_base_dir;
  else recipe_dir = source.has_parent_path() ? source.parent_path() : std::filesystem::path(".");

  // Nothing can be asked of a user here: missing values fail the run.
  auto rendered = recipe::build_recipe_from_template(text, recipe_dir, job.parameters, {});
  if (!rendered) return base::fail(rendered.error().message());
  const recipe::Recipe recipe = std::move(*rendered);

  agents::AgentConfig config;
  config.session_manager = sessions;
  if (auto permissions = config::PermissionManager::instance()) config.permission_manager = std::move(*permissions);
  config.disable_session_naming = true;
  config.nuvex_mode = conversation::NuvexMode::Auto;
  // A scheduled run carries no scheduler, so no run ever creates jobs.
  config.scheduler = nullptr;
  std::shared_ptr<agents::Agent> agent = agents::Agent::with_config(std::move(config));

  const auto& settings = config::Config::global();
  auto provider_name = settings.get_nuvex_provider();
  if (!provider_name) return std::unexpected(provider_name.error().into_error());
  auto model_name = settings.get_nuvex_model();
  if (!model_name) return std::unexpected(model_name.error().into_error());
  auto model = NUVEX_TRY(providers::model_config_from_user_config(*provider_name, *model_name));
  model = std::move(model).with_cache_ttl_clamped();

  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(base::Error::of(ec, ec.message()));
  session::Session created = NUVEX_TRY(sessions->create_session(
      cwd, "Scheduled job: " + job.id, session::SessionType::Scheduled, conversation::NuvexMode::Auto, {}));
  const std::string session_id = created.id;

  std::vector<config::ExtensionConfig> extensions = config::extensions::resolve_extensions_for_new_session(
      recipe.extensions ? &*recipe.extensions : nullptr, std::nullopt);
  if (!recipe.extensions)
    for (auto& server : plugins::enabled_plugin_mcp_servers(cwd)) extensions.push_back(std::move(server));
  // One extension that cannot start (a plugin's program gone missing) must
  // not stop every run of the job: it goes on without it, and says so.
  for (const auto& extension : extensions) {
    auto added = agent->add_extension(extension, session_id);
    if (added) continue;
    base::log::warn(fmt::format("Failed to start extension '{}' ({}), continuing without it", extension.name(),
                                added.error().display()));
    if (reports.extension_failed) reports.extension_failed(extension.name(), base::Error(added.error().display()));
  }
  auto provider = NUVEX_TRY(providers::init::create(*provider_name, extensions));
  NUVEX_TRY(agent->update_provider(provider, std::move(model), session_id));
  NUVEX_TRY(agent->update_nuvex_mode(conversation::NuvexMode::Auto, session_id));

  {
    std::lock_guard lk(jobs->mu);
    if (auto it = jobs->entries.find(job_id); it != jobs->entries.end()) it->second.job.current_session_id = session_id;
  }

  const auto started = std::chrono::steady_clock::now();
  std::string recipe_name = source.filename().string();
  if (recipe_name.empty() || !base::is_valid_utf8(recipe_name)) recipe_name = job.id;
  base::log::info("Scheduled session started", {{"monotonic_counter.nuvex.session_starts", std::int64_t{1}},
                                                {"session_type", kSessionType},
                                                {"interface", kInterface},
                                                {"interactive", "false"}});
  base::log::info("Recipe execution started", {{"monotonic_counter.nuvex.recipe_runs", std::int64_t{1}},
                                               {"recipe_name", recipe_name},
                                               {"recipe_version", recipe.version},
                                               {"session_type", kSessionType},
                                               {"interface", kInterface}});
  send_detached("schedule_job_started", base::Json{{"trigger", "automated"}});

  std::string prompt;
  if (has_text(recipe.prompt)) prompt = *recipe.prompt;
  else if (has_text(recipe.instructions)) prompt = *recipe.instructions;
  else return base::fail("Recipe must specify at least one of `instructions` or `prompt`.");

  NUVEX_TRY(sessions->update(session_id).schedule_id(job.id).recipe(recipe::to_json(recipe)).apply({}));
  // A structured response is asked of the model as every recipe run asks
  // it, whichever engine runs the turn.
  NUVEX_TRY(agent->apply_recipe_components(agents::recipe_record_response(recipe), true));

  agents::types::SessionConfig session_config;
  session_config.id = session_id;
  session_config.schedule_id = job.id;
  auto handle = NUVEX_TRY(turn::TurnHandle::start(*agent, conversation::Message::user().with_text(prompt),
                                                  std::move(session_config), token, turn::seam::enabled()));

  // A run stays in auto mode; what still asks (a permission rule, an
  // inspector) gets no one to answer, so it is refused and the run goes on.
  turn::UnattendedRun run;
  run.log_answers = true;
  conversation::Conversation turn_messages;
  run.on_message = [&](const conversation::Message& message) { turn_messages.push(message); };
  run.on_event = [&](turn_types::AgentEvent& event) {
    if (auto* replaced = std::get_if<turn_types::ConversationReplaced>(&event))
      turn_messages = std::move(replaced->conversation);
  };
  const auto failure = turn::run_unattended(handle, run);
  // The structured answer the recipe asks for is the job's result: a run
  // that ends without it failed, with the turn's own error when it ended in
  // one.
  std::optional<std::string> missing_answer;
  if (recipe.response && !token.is_cancelled() &&
      !agents::FinalOutputTool::successful_output(turn_messages.messages())) {
    missing_answer = std::string(kNoStructuredAnswer);
    if (!turn_messages.empty())
      if (auto error = turn_messages.messages().back().error_message()) missing_answer = std::move(*error);
  }
  const bool failed = failure.has_value() || missing_answer.has_value();
  if (failure) base::log::error("Error in agent stream: " + failure->error.message());
  if (token.is_cancelled() && !(failure && failure->while_live)) handle.cancel_with_subagents();

  const auto elapsed = std::chrono::steady_clock::now() - started;
  const auto duration_ms =
      static_cast<std::int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  std::int64_t total_tokens = 0;
  std::int64_t message_count = 0;
  if (auto stored = sessions->get_session(session_id, false, {})) {
    total_tokens = stored->usage.total_tokens.value_or(0);
    message_count = static_cast<std::int64_t>(stored->message_count);
  }
  base::log::info("Session completed", {{"monotonic_counter.nuvex.session_completions", std::int64_t{1}},
                                        {"session_type", kSessionType},
                                        {"interface", kInterface},
                                        {"exit_type", failed ? "error" : "normal"},
                                        {"duration_ms", duration_ms},
                                        {"total_tokens", total_tokens},
                                        {"message_count", message_count}});
  base::log::info("Session duration", {{"monotonic_counter.nuvex.session_duration_ms", duration_ms},
                                       {"session_type", kSessionType},
                                       {"interface", kInterface}});
  if (total_tokens > 0)
    base::log::info("Session tokens", {{"monotonic_counter.nuvex.session_tokens", total_tokens},
                                       {"session_type", kSessionType},
                                       {"interface", kInterface}});
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
  send_detached("schedule_job_completed",
                base::Json{{"trigger", "automated"},
                           {"status", "completed"},
                           {"duration_seconds", static_cast<std::uint64_t>(seconds < 0 ? 0 : seconds)}});
  if (missing_answer) return base::fail(std::move(*missing_answer));
  return session_id;
}

}  // namespace nuvex::scheduler
