// Recipe retry: the shell runner of success checks and clean-up commands,
// and the procedure the turn loop calls when a turn would end.

#include "core/turn/retry.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "base/log.hpp"
#include "base/process_failure.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "core/agents/agent.hpp"
#include "core/agents/secret_env.hpp"
#include "core/agents/tool_confirmation_router.hpp"
#include "core/otel/posthog.hpp"
#include "core/turn/agent_names.hpp"
#include "core/turn/tool_approval.hpp"
#include "store/config/config.hpp"

namespace nuvex::turn {

namespace retry {

namespace {

using std::chrono::seconds;

// A limit past this (a century) is no limit anyone means, and the deadline
// arithmetic must not overflow.
constexpr std::uint64_t kMaxLimitSeconds = std::uint64_t{100} * 365 * 24 * 3600;

seconds configured_limit(const std::optional<std::uint64_t>& own, const char* key, std::uint64_t fallback) {
  if (own) return limit_of(*own);
  // Any error reading the setting counts as absent.
  if (auto configured = config::Config::global().get_param<std::uint64_t>(key)) return limit_of(*configured);
  return limit_of(fallback);
}

std::string limit_text(seconds limit) { return fmt::format("{}s", limit.count()); }

bool timed_out(const base::Error& error) {
  const auto* kind = error.find<base::ProcessFailure>();
  return kind && *kind == base::ProcessFailure::TimedOut;
}

}  // namespace

seconds limit_of(std::uint64_t value) { return seconds(std::min(value, kMaxLimitSeconds)); }

seconds get_retry_timeout(const types::RetryConfig& config) {
  return configured_limit(config.timeout_seconds, "NUVEX_RECIPE_RETRY_TIMEOUT_SECONDS", 300);
}

seconds get_on_failure_timeout(const types::RetryConfig& config) {
  return configured_limit(config.on_failure_timeout_seconds, "NUVEX_RECIPE_ON_FAILURE_TIMEOUT_SECONDS", 600);
}

base::Result<ShellCommandResult> execute_shell_command(const std::string& command, seconds timeout,
                                                       const CommandContext& context) {
  base::log::debug(fmt::format("Executing shell command with timeout {}: {}", limit_text(timeout), command));
  base::ProcessSpec spec{.program = "sh", .args = {"-c", command}, .cwd = context.working_dir};
  spec.env_remove = context.env_remove;
  spec.env_set = {{"NUVEX_TERMINAL", "1"}, {"AGENT", "nuvex"}};
  spec.stdout_mode = base::OutputMode::Discard;
  spec.stderr_mode = base::OutputMode::Tail;
  spec.output_limit = kStderrTailBytes;
  spec.timeout = timeout;

  auto run = base::run_process(spec, context.token);
  if (!run) {
    if (!timed_out(run.error())) return std::unexpected(std::move(run).error());
    const std::string text = fmt::format("Shell command timed out after {}: {}", limit_text(timeout), command);
    base::log::warn(text);
    return std::unexpected(base::Error::of(base::ProcessFailure::TimedOut, text));
  }
  base::log::debug(fmt::format("Shell command completed with status: {}, stderr: {}", run->status.to_string(),
                               base::to_valid_utf8(run->stderr_data)));
  return ShellCommandResult{run->status, std::move(run->stderr_data)};
}

base::Result<bool> execute_success_checks_with_timeout(std::span<const types::SuccessCheck> checks, seconds timeout,
                                                       const CommandContext& context) {
  for (const auto& check : checks) {
    if (context.approve) NUVEX_TRY(context.approve(check.command));
    const auto result = NUVEX_TRY(execute_shell_command(check.command, timeout, context));
    if (!result.status.success()) {
      base::log::warn(fmt::format("Success check failed: command '{}' exited with status {}, stderr: {}", check.command,
                                  result.status.to_string(), base::to_valid_utf8(result.stderr_tail)));
      return false;
    }
    base::log::info(fmt::format("Success check passed: command '{}' completed successfully", check.command));
  }
  return true;
}

base::Result<void> execute_on_failure_command_with_timeout(const std::string& command, seconds timeout,
                                                           const CommandContext& context) {
  base::log::info(fmt::format("Executing on_failure command with timeout {}: {}", limit_text(timeout), command));
  auto result = [&]() -> base::Result<ShellCommandResult> {
    if (context.approve) NUVEX_TRY(context.approve(command));
    return execute_shell_command(command, timeout, context);
  }();
  if (!result) {
    if (timed_out(result.error())) {
      const std::string text = fmt::format("On_failure command timed out after {}: {}", limit_text(timeout), command);
      base::log::warn(text);
      return std::unexpected(base::Error::of(base::ProcessFailure::TimedOut, text));
    }
    base::log::warn("On_failure command execution error: " + result.error().full_message());
    return std::unexpected(std::move(result).error());
  }
  if (!result->status.success()) {
    const std::string text = fmt::format("On_failure command failed: command '{}' exited with status {}, stderr: {}",
                                         command, result->status.to_string(), base::to_valid_utf8(result->stderr_tail));
    base::log::warn(text);
    return base::fail(text);
  }
  base::log::info("On_failure command completed successfully: " + command);
  return {};
}

}  // namespace retry

namespace {

base::Error not_approved(const std::string& command) {
  return base::Error("Recipe command was not approved: " + command);
}

// Gives a recipe command the approval a call of the tool "shell" with
// {"command": <command>} would get in `mode`: the inspectors' verdicts, the
// permission decision, and where that asks for it the user's answer to the
// confirmation message handed to `turn.emit`.
base::Result<void> approve_recipe_command(Agent& agent, const std::string& session_id, const std::string& command,
                                          std::span<const conversation::Message> messages, conversation::NuvexMode mode,
                                          const RetryTurn& turn) {
  conversation::ToolRequest request;
  request.id = "recipe_command_" + base::uuid_v4();
  mcp::CallToolRequestParams call;
  call.name = "shell";
  call.arguments = base::Json{{"command", command}};
  request.tool_call = std::move(call);
  const std::vector<conversation::ToolRequest> requests{request};

  const auto results = agent.inspection().inspect_tools(session_id, requests, messages, mode);
  // Without a permission inspector every call needs the user's approval.
  const auto check = agent.inspection().process_inspection_results_with_permission_inspector(requests, results);
  if (check && !check->denied.empty()) return std::unexpected(not_approved(command));
  if (check && !check->approved.empty()) return {};

  if (!turn.emit) {
    base::log::warn("Recipe command needs approval but nobody can be asked: " + command);
    return std::unexpected(not_approved(command));
  }
  auto waiting = agent.confirmation_router()->register_request(session_id, request.id);
  if (!turn.emit(tool_confirmation_message(request, results))) return std::unexpected(not_approved(command));
  auto answer = waiting.recv(turn.token);
  if (!answer) return std::unexpected(not_approved(command));
  record_tool_decision(request, results, answer->permission, agent.inspection(), *agent.permissions());
  if (!allows(answer->permission)) return std::unexpected(not_approved(command));
  return {};
}

}  // namespace

namespace retry {

std::string max_retries_exceeded_text(std::uint32_t max_retries) {
  return fmt::format("Maximum retry attempts ({}) exceeded. Unable to complete the task successfully.", max_retries);
}

std::string retry_error_text(std::string_view error) { return fmt::format("Retry logic encountered an error: {}", error); }

void report_max_retries_exceeded(std::uint32_t max_retries) {
  base::log::warn(fmt::format("Maximum retry attempts ({}) exceeded", max_retries));
  otel::posthog::emit_error("retry_max_exceeded", fmt::format("Max retries ({}) exceeded", max_retries));
}

CommandContext recipe_command_context(Agent& agent, std::string session_id,
                                      std::optional<std::filesystem::path> working_dir,
                                      std::vector<conversation::Message> messages, conversation::NuvexMode mode,
                                      RetryTurn turn) {
  CommandContext context;
  context.token = turn.token;
  context.working_dir = std::move(working_dir);
  context.env_remove = secret_environment_names();
  if (mode != conversation::NuvexMode::Auto) {
    // The context outlives this call; the agent outlives the turn that runs
    // the commands.
    context.approve = [&agent, session_id = std::move(session_id), messages = std::move(messages), mode,
                       turn = std::move(turn)](const std::string& command) {
      return approve_recipe_command(agent, session_id, command, messages, mode, turn);
    };
  }
  return context;
}

}  // namespace retry

base::Result<RetryOutcome> handle_retry_logic(agents::Agent& agent, conversation::Conversation& conversation,
                                              const types::SessionConfig& session_config,
                                              const std::vector<conversation::Message>& initial_messages,
                                              const RetryTurn& turn) {
  if (!session_config.retry_config) return RetryOutcome{RetryOutcome::Kind::Skipped, std::nullopt};
  const types::RetryConfig& block = *session_config.retry_config;

  retry::CommandContext context;
  context.token = turn.token;
  if (!block.checks.empty()) {
    const auto session = NUVEX_TRY(agent.sessions()->get_session(session_config.id, false, turn.token));
    context = retry::recipe_command_context(agent, session_config.id, session.working_dir, conversation.messages(),
                                            agent.nuvex_mode(), turn);
  }

  const bool passed =
      NUVEX_TRY(retry::execute_success_checks_with_timeout(block.checks, retry::get_retry_timeout(block), context));
  if (passed) {
    base::log::info("All success checks passed, no retry needed");
    return RetryOutcome{RetryOutcome::Kind::SuccessChecksPassed, std::nullopt};
  }

  std::uint32_t attempts = agent.retry_attempts();
  if (attempts >= block.max_retries) {
    retry::report_max_retries_exceeded(block.max_retries);
    auto message = conversation::Message::assistant().with_text(retry::max_retries_exceeded_text(block.max_retries));
    return RetryOutcome{RetryOutcome::Kind::MaxAttemptsExceeded, std::move(message)};
  }

  if (block.on_failure) {
    base::log::info("Executing on_failure command: " + *block.on_failure);
    NUVEX_TRY(retry::execute_on_failure_command_with_timeout(*block.on_failure, retry::get_on_failure_timeout(block),
                                                             context));
  }

  conversation = conversation::Conversation(initial_messages);
  base::log::info("Reset message history to initial state for retry");

  attempts = agent.bump_retry_attempts();
  base::log::info(fmt::format("Incrementing retry attempts to {}", attempts));

  agent.final_output()->clear_final_output();
  return RetryOutcome{RetryOutcome::Kind::Retried, std::nullopt};
}

}  // namespace nuvex::turn
