#include "cli/run_command.hpp"

#include <chrono>

#include "cli/commands/configure/telemetry_consent.hpp"
#include "cli/run_input.hpp"
#include "cli/session_id.hpp"
#include "cli/session_options.hpp"
#include "core/context_management/prompt_size.hpp"
#include "core/recipe/recipe_read.hpp"
#include "term/style.hpp"

namespace nuvex::cli {

SessionBuilderConfig run_session_config(const Command::Run& run, std::optional<std::string> session_id,
                                        std::optional<std::string> additional_system_prompt,
                                        std::optional<recipe::Recipe> recipe) {
  SessionBuilderConfig config = session_config_from_options(run.extension_opts, run.model_opts, run.session_opts);
  config.recipe = std::move(recipe);
  config.output_format = run.output_opts.output_format;
  config.quiet = run.output_opts.quiet;
  config.session_id = std::move(session_id);
  config.additional_system_prompt = std::move(additional_system_prompt);
  config.scheduled_job_id = run.run_behavior.scheduled_job_id;
  config.resume = run.run_behavior.resume;
  config.no_session = run.run_behavior.no_session;
  config.interactive = run.run_behavior.interactive;
  config.stats = run.run_behavior.stats;
  config.fork = false;
  return config;
}

base::Result<void> handle_run_command(const Command::Run& run) {
  // Headless runs never ask.
  if (run.run_behavior.interactive) NUVEX_TRY(configure::ask_telemetry_consent_if_unset());
  auto parsed = NUVEX_TRY(parse_run_input(run.input_opts, run.output_opts.quiet));
  if (!parsed) return {};
  RunInput input = std::move(*parsed);

  // Refused before any session is looked up or created.
  if (run.identifier && run.identifier->session_id && !run.run_behavior.resume)
    return base::fail("--session-id can only be used with --resume flag");

  auto target = NUVEX_TRY(resolve_session_target(run.identifier, run.run_behavior.resume, run.run_behavior.no_session));

  // The builder creates the session when there is none to build on.
  const bool made_for_run = target.create.has_value() || run.run_behavior.no_session;
  const std::string session_type = input.recipe ? "recipe" : "run";
  SessionBuilderConfig config = run_session_config(
      run, std::move(target.id), std::move(input.input.additional_system_prompt), std::move(input.recipe));
  // Created by the builder, with its provider, model and extensions.
  config.new_session = std::move(target.create);
  auto session = NUVEX_TRY(build_session(std::move(config)));

  if (run.run_behavior.interactive) return session->interactive(std::move(input.input.contents));

  if (!input.input.contents) return base::fail("no text provided for prompt in headless mode");
  const auto start = std::chrono::steady_clock::now();
  log_headless_session_started(session_type);
  auto result = session->headless(std::move(*input.input.contents));
  log_session_completion(*session, start, session_type, result.has_value());
  // A prompt refused before it was sent leaves no trace: the session made
  // for it holds nothing.
  if (!result && made_for_run && result.error().find<context_management::PromptRefused>())
    (void)session->agent()->sessions()->delete_session(session->session_id(), {});
  return result;
}

}  // namespace nuvex::cli
