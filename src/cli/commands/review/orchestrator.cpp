#include "cli/commands/review/orchestrator.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <semaphore>
#include <utility>

#include <fmt/format.h>

#include "base/process.hpp"
#include "base/task_pool.hpp"
#include "base/utf8.hpp"
#include "cli/commands/review/diff.hpp"
#include "cli/commands/review/prompt.hpp"
#include "cli/session/output/terminal_text.hpp"
#include "store/config/config.hpp"
#include "term/style.hpp"

namespace nuvex::cli::review {

namespace {

constexpr const char* kTimeoutSetting = "NUVEX_REVIEW_CHILD_TIMEOUT_SECS";

// Text from the repository and from the children's runs may carry terminal
// escapes, so every line goes out cleaned.
void report(std::string_view line) {
  std::string text = output::clean_terminal_text(line);
  text += '\n';
  term::write(term::Stream::Err, text);
}

std::string exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Runs `task(i)` for every index, at most kChildrenPerPool at a time, and
// waits for all of them. Once the review is cancelled nothing more starts.
template <class Task>
void run_pool(std::size_t count, const base::CancellationToken& cancel, const Task& task) {
  std::counting_semaphore<kChildrenPerPool> permits(kChildrenPerPool);
  std::vector<base::JoinHandle<void>> running;
  running.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    permits.acquire();
    if (cancel.is_cancelled()) {
      permits.release();
      break;
    }
    running.push_back(base::spawn([&permits, &task, i] {
      task(i);
      permits.release();
    }));
  }
  for (auto& r : running) r.join();
}

}  // namespace

base::Result<ChildLaunch> child_launch_from_settings(bool quiet, base::CancellationToken cancel) {
  ChildLaunch launch;
  if (::access(launch.program.c_str(), X_OK) != 0)
    return std::unexpected(base::Error(std::string(std::strerror(errno)) + " (os error " + std::to_string(errno) + ")")
                               .context("locate current nuvex binary"));
  auto& config = config::Config::global();
  launch.mode = std::string(conversation::to_string(config.effective_nuvex_mode()));
  auto timeout = config.get_param<std::uint64_t>(kTimeoutSetting);
  if (timeout) {
    if (*timeout == 0) return base::fail(std::string(kTimeoutSetting) + " must be a positive number of seconds");
    launch.timeout = std::chrono::seconds(*timeout);
  } else if (timeout.error().kind() != config::ConfigError::Kind::NotFound) {
    return base::fail(std::string(kTimeoutSetting) +
                      " must be a positive number of seconds: " + timeout.error().display());
  }
  launch.cancel = std::move(cancel);
  launch.quiet = quiet;
  return launch;
}

std::vector<std::string> child_arguments(const std::optional<std::string>& provider,
                                         const std::optional<std::string>& model, std::uint64_t max_turns) {
  std::vector<std::string> args = {"run", "--no-session", "--quiet", "--no-profile", "-i", "-"};
  if (provider) args.insert(args.end(), {"--provider", *provider});
  if (model) args.insert(args.end(), {"--model", *model});
  args.insert(args.end(), {"--max-turns", std::to_string(max_turns)});
  return args;
}

base::Result<std::vector<RawFinding>> run_subprocess_for_findings(const ChildLaunch& launch, std::string_view label,
                                                                  std::string_view prompt,
                                                                  const std::optional<std::string>& provider,
                                                                  const std::optional<std::string>& model,
                                                                  std::uint64_t turn_limit) {
  base::ProcessSpec spec{.program = launch.program.native()};
  spec.args = child_arguments(provider, model, turn_limit);
  // The mode is pinned so a child can never work in a looser one than the
  // review was started in.
  spec.env_set = {{"NUVEX_MODE", launch.mode}};
  spec.stdin_data = std::string(prompt);
  spec.timeout = launch.timeout;
  auto ran = base::run_process(spec, launch.cancel);
  if (!ran) {
    const auto* failure = ran.error().find<base::ProcessFailure>();
    if (failure && *failure == base::ProcessFailure::TimedOut)
      return base::fail(fmt::format("{} subprocess timed out after {}s", label, launch.timeout.count()));
    if (failure && *failure == base::ProcessFailure::Cancelled)
      return base::fail(fmt::format("{} subprocess killed: the review was interrupted", label));
    if (failure && *failure == base::ProcessFailure::Spawn)
      return std::unexpected(std::move(ran).error().context(fmt::format("spawn subprocess for {}", label)));
    return std::unexpected(std::move(ran).error().context(fmt::format("wait on {}", label)));
  }
  if (!ran->status.success())
    return base::fail(fmt::format("{} subprocess exited with status {}: {}", label, ran->status.to_string(),
                                  truncate(base::to_valid_utf8(ran->stderr_data), kQuotedStderrLimit)));
  if (!ran->stdin_delivered) return base::fail(fmt::format("write prompt to {} stdin", label));
  return parse_findings(base::to_valid_utf8(ran->stdout_data));
}

PassFindings run_checks_in_parallel(const ChildLaunch& launch, const std::vector<checks::Check>& checks,
                                    std::string_view diff, const ReviewOptions& options) {
  PassFindings slots(checks.size());
  run_pool(checks.size(), launch.cancel, [&](std::size_t i) {
    const checks::Check& check = checks[i];
    try {
      const std::uint64_t turns = check_turn_limit(check, options);
      const std::string prompt = build_check_prompt(check, diff, options.instructions, turns);
      auto raw = run_subprocess_for_findings(launch, "check '" + check.name + "'", prompt, options.provider,
                                             resolve_check_model(check, options), turns);
      if (!raw) {
        report("nuvex review: check '" + check.name + "' failed: " + raw.error().message());
        return;
      }
      std::vector<Finding> findings;
      findings.reserve(raw->size());
      for (auto& r : *raw)
        findings.push_back(attribute_check_finding(std::move(r), check.name, check.default_severity));
      if (!launch.quiet)
        report(fmt::format("nuvex review: check '{}' completed: {} finding(s)", check.name, findings.size()));
      slots[i] = std::move(findings);
    } catch (...) {
      report("nuvex review: check task panicked: " + exception_text(std::current_exception()));
    }
  });
  return slots;
}

PassFindings run_main_pass_in_parallel(const ChildLaunch& launch, std::string_view diff, std::string_view base_prompt,
                                       const ReviewOptions& options) {
  const auto chunks = split_diff_by_file(diff);
  PassFindings slots(chunks.size());
  const std::uint64_t turns = main_pass_turn_limit(options);
  run_pool(chunks.size(), launch.cancel, [&](std::size_t i) {
    const auto& chunk = chunks[i];
    try {
      const std::string prompt =
          build_main_pass_prompt(chunk.path, chunk.diff, base_prompt, options.instructions, turns);
      auto raw =
          run_subprocess_for_findings(launch, "main:" + chunk.path, prompt, options.provider, options.model, turns);
      if (!raw) {
        report("nuvex review: main pass on '" + chunk.path + "' failed: " + raw.error().message());
        return;
      }
      std::vector<Finding> findings;
      findings.reserve(raw->size());
      for (auto& r : *raw) findings.push_back(attribute_main_finding(std::move(r), chunk.path));
      if (!launch.quiet)
        report(fmt::format("nuvex review: main pass on '{}' completed: {} finding(s)", chunk.path, findings.size()));
      slots[i] = std::move(findings);
    } catch (...) {
      report("nuvex review: main-pass task panicked: " + exception_text(std::current_exception()));
    }
  });
  return slots;
}

}  // namespace nuvex::cli::review
