#pragma once

// Recipe retry: after the agent finishes, the recipe's success checks run;
// when one fails, the clean-up command runs, the conversation goes back to
// where the turn began and the turn runs again, up to `max_retries` times.
//
// Every recipe command is a `sh -c` child started in the session's working
// directory, in a process group of its own that is killed as a whole when the
// command outlives its limit or the turn is cancelled. Outside auto mode a
// command first needs the approval that a call of the tool "shell" with
// {"command": <command line>} would need. The procedure itself is
// `Agent::handle_retry_logic` (agent.hpp); its outcome and what it needs of
// the turn are in types.hpp.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/process.hpp"
#include "core/agents/types.hpp"
#include "core/turn/agent_names.hpp"
#include "provider_types/conversation/conversation.hpp"

namespace nuvex::turn {

namespace retry {

inline constexpr std::size_t kStderrTailBytes = 8192;

// Each success check's limit: `timeout_seconds`, else the setting
// NUVEX_RECIPE_RETRY_TIMEOUT_SECONDS, else 300 s.
std::chrono::seconds get_retry_timeout(const types::RetryConfig& config);
// The `on_failure` command's limit: `on_failure_timeout_seconds`, else the
// setting NUVEX_RECIPE_ON_FAILURE_TIMEOUT_SECONDS, else 600 s.
std::chrono::seconds get_on_failure_timeout(const types::RetryConfig& config);

// Where and under what the recipe's commands run.
struct CommandContext {
  // The process's own directory when absent.
  std::optional<std::filesystem::path> working_dir;
  // Names kept from the commands' environment (the program's secrets).
  std::vector<std::string> env_remove;
  base::CancellationToken token;
  // Asked before each check and clean-up command runs; an error keeps the
  // command from running and ends the checks or the clean-up with it.
  std::function<base::Result<void>(const std::string& command)> approve;
};

struct ShellCommandResult {
  base::ExitStatus status;
  // The last kStderrTailBytes bytes of standard error.
  std::string stderr_tail;
};

// Runs `sh -c command` with NUVEX_TERMINAL=1 and AGENT=nuvex added to the
// environment, no input, standard output discarded. On time-out the error
// (typed `ProcessFailure::TimedOut`) reads "Shell command timed out after
// <limit>: <command>"; a failure to start or a cancellation is returned as
// `base::run_process` gives it.
base::Result<ShellCommandResult> execute_shell_command(const std::string& command, std::chrono::seconds timeout,
                                                       const CommandContext& context = {});

// Runs the checks one after another: true when all exited with status 0,
// false at the first that did not (later ones do not run), or the first
// error.
base::Result<bool> execute_success_checks_with_timeout(std::span<const types::SuccessCheck> checks,
                                                       std::chrono::seconds timeout,
                                                       const CommandContext& context = {});

// Runs the clean-up command; fails with "On_failure command timed out after
// ..." on time-out and "On_failure command failed: ..." on an exit status
// other than 0.
base::Result<void> execute_on_failure_command_with_timeout(const std::string& command, std::chrono::seconds timeout,
                                                           const CommandContext& context = {});

// A limit in seconds as given, capped where deadline arithmetic stays safe.
std::chrono::seconds limit_of(std::uint64_t seconds);

// "Maximum retry attempts (<n>) exceeded. Unable to complete the task
// successfully."
std::string max_retries_exceeded_text(std::uint32_t max_retries);
// What the user sees when the retry procedure itself fails:
// "Retry logic encountered an error: <error>".
std::string retry_error_text(std::string_view error);
// Reports the exhausted retries to product analytics (and the log).
void report_max_retries_exceeded(std::uint32_t max_retries);

// Where the recipe's commands of a turn of `session_id` run: in
// `working_dir`, without the program's secrets, cancelled with `turn.token`;
// outside auto `mode` each command first gets the approval a "shell" call
// would get, asking the user through `turn.emit` where needed (against
// `messages`, the turn's conversation). A refusal fails with "Recipe command
// was not approved: <command>".
CommandContext recipe_command_context(Agent& agent, std::string session_id,
                                      std::optional<std::filesystem::path> working_dir,
                                      std::vector<conversation::Message> messages, conversation::NuvexMode mode,
                                      RetryTurn turn);

}  // namespace retry

// Runs the success checks of `session_config.retry_config` when the turn
// would end. When one fails and reruns are left, runs the clean-up command,
// resets `conversation` to `initial_messages`, counts the rerun and clears
// the collected final output. Commands run in the session's working
// directory; outside auto mode each first gets the approval of a "shell"
// call, asking the user through `turn.emit` where that is needed, and a
// refusal fails with "Recipe command was not approved: <command>".
base::Result<RetryOutcome> handle_retry_logic(Agent& agent, conversation::Conversation& conversation,
                                              const types::SessionConfig& session_config,
                                              const std::vector<conversation::Message>& initial_messages,
                                              const RetryTurn& turn = {});

}  // namespace nuvex::turn
