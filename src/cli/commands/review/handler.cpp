#include "cli/commands/review/handler.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <sstream>
#include <utility>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/restore_signals.hpp"
#include "base/task_pool.hpp"
#include "base/utf8.hpp"
#include "cli/commands/review/diff.hpp"
#include "cli/commands/review/findings.hpp"
#include "cli/commands/review/orchestrator.hpp"
#include "cli/commands/review/prompt.hpp"
#include "cli/commands/signal_cancel.hpp"
#include "cli/session/builder.hpp"
#include "cli/session/output/terminal_text.hpp"
#include "core/plugins/trust.hpp"
#include "provider_types/prompt_read_limit.hpp"
#include "term/style.hpp"

namespace nuvex::cli::review {

namespace {

void report(std::string_view line) {
  std::string text = output::clean_terminal_text(line);
  text += '\n';
  term::write(term::Stream::Err, text);
}

// Lines written for standard error, cleaned as one text.
void report_lines(const std::string& text) {
  if (!text.empty()) term::write(term::Stream::Err, output::clean_terminal_text(text));
}


void warn_tool_lists(const std::vector<checks::Check>& checks, bool quiet) {
  if (quiet) return;
  for (const auto& check : checks)
    if (check.tools && !check.tools->empty())
      report("nuvex review: check '" + check.name + "' lists tools; review children run without tools");
}

// The findings of the children that completed, in their order.
std::vector<Finding> completed_findings(PassFindings&& slots) {
  std::vector<Finding> all;
  for (auto& slot : slots)
    if (slot)
      for (auto& f : *slot) all.push_back(std::move(f));
  return all;
}

std::size_t count_completed(const PassFindings& slots) {
  return static_cast<std::size_t>(std::ranges::count_if(slots, [](const auto& slot) { return slot.has_value(); }));
}

// The orchestrated modes: children for the checks and, unless checks only,
// for every changed file, both pools at once.
base::Result<void> run_orchestrated(const ReviewOptions& options, const std::vector<checks::Check>& checks,
                                    const std::string& diff, const std::string& base_prompt, Severity minimum) {
  base::CancellationToken cancel;
  std::atomic<int> signal_received{0};
  PassFindings main_slots;
  PassFindings check_slots;
  {
    SignalCancel guard(cancel, signal_received);
    auto launch = NUVEX_TRY(child_launch_from_settings(options.quiet, cancel));
    warn_tool_lists(checks, options.quiet);
    const bool main_pass = !options.checks_only && !options.no_orchestrate;
    auto main_task = base::spawn([&] {
      if (main_pass) main_slots = run_main_pass_in_parallel(launch, diff, base_prompt, options);
    });
    check_slots = run_checks_in_parallel(launch, checks, diff, options);
    main_task.join();
  }
  if (signal_received.load() != 0) base::die_by_signal(signal_received.load());

  // The findings of the passes that completed are printed all the same, but
  // a failed pass left its file or check unreviewed: a script must not take
  // the review for a clean change.
  const std::size_t passes = main_slots.size() + check_slots.size();
  const std::size_t failed = passes - (count_completed(main_slots) + count_completed(check_slots));
  const auto outcome = [&]() -> base::Result<void> {
    if (failed > 0 && failed == passes)
      return base::fail(fmt::format("all {} review pass(es) failed, so nothing was reviewed", passes));
    if (failed > 0)
      return base::fail(fmt::format("{} of {} review pass(es) failed, so the review is incomplete", failed, passes));
    return {};
  };

  const std::vector<Finding> main_findings = completed_findings(std::move(main_slots));
  const std::size_t main_count = main_findings.size();
  std::size_t total = main_count;
  std::size_t emitted = 0;
  if (!options.no_orchestrate) emitted += emit_findings(main_findings, minimum);
  for (auto& slot : check_slots) {
    if (!slot) continue;
    total += slot->size();
    emitted += emit_findings(*slot, minimum);
  }
  if (options.quiet) return outcome();
  const std::size_t hidden = total > emitted ? total - emitted : 0;
  if (options.no_orchestrate) {
    report(fmt::format("nuvex review: emitted {} finding(s) from {} check(s) ({} hidden below severity={})", emitted,
                       checks.size(), hidden, minimum.name()));
    return outcome();
  }
  std::string line =
      fmt::format("nuvex review: orchestrator emitted {} finding(s) from {} check(s) (main: {}, {} finding(s)", emitted,
                  checks.size(), options.checks_only ? "skipped" : "ran", main_count);
  if (emitted < total) line += fmt::format("; {} hidden below severity={}", hidden, minimum.name());
  line += ")";
  report(line);
  return outcome();
}

base::Result<void> run_legacy(const ReviewOptions& options, std::string prompt) {
  SessionBuilderConfig config;
  config.builtins = {"developer", "summon"};
  config.provider = options.provider;
  config.model = options.model;
  config.no_session = true;
  config.no_profile = true;
  config.output_format = "text";
  config.quiet = options.quiet;
  // A headless session only says which project plugins it left out.
  plugins::set_untrusted_notice(plugins::UntrustedNotice::Stderr);
  auto session = NUVEX_TRY(try_build_session(std::move(config)));
  return session->headless(std::move(prompt));
}

// The error with every message cleaned for the terminal, as the dispatcher
// prints it on standard error: check names, paths and git's output come from
// the repository. An error that carries a typed value (an exit status) is
// left as it is, for its value counts.
base::Error cleaned(base::Error error) {
  const auto& chain = error.chain();
  if (std::ranges::any_of(chain, [](const base::Error::Link& link) { return link.type != nullptr; })) return error;
  base::Error out(output::clean_terminal_text(chain.back().message));
  for (auto link = std::next(chain.rbegin()); link != chain.rend(); ++link)
    out = std::move(out).context(output::clean_terminal_text(link->message));
  return out;
}

// The review of a diff that holds changes: its statistics, a dry run, or the passes.
base::Result<void> review_diff(const ReviewOptions& options, const std::filesystem::path& root,
                               const std::vector<std::string>& touched, const std::string& diff, Severity minimum) {
  if (options.summary_only) {
    term::write_direct(term::Stream::Out, NUVEX_TRY(collect_diff_stat(root, options.range, options.files)));
    return {};
  }

  const std::filesystem::path scope = options.check_scope.value_or(root);
  const auto rebased = rebase_touched_to_scope(root, scope, touched);
  auto discovered = NUVEX_TRY(checks::discover(scope, rebased));
  const auto selected = filter_checks(std::move(discovered.checks), options.check_filter);
  if (!options.quiet) {
    std::ostringstream summary;
    print_discovered_summary(selected, summary);
    report_lines(summary.str());
  }

  std::string base_prompt;
  if (options.prompt) {
    auto text = base::read_file_within(*options.prompt, provider_types::kPromptReadLimit);
    if (text && !base::is_valid_utf8(*text)) text = base::fail("stream did not contain valid UTF-8");
    if (!text)
      return std::unexpected(std::move(text).error().context("read --prompt file " + options.prompt->string()));
    base_prompt = std::move(*text);
  } else {
    base_prompt = std::string(default_base_prompt());
  }

  static const std::vector<checks::Check> kNoChecks;
  const std::string review_prompt =
      options.no_orchestrate ? build_review_prompt(prepend_instructions(base_prompt, options.instructions), selected,
                                                   diff, options.model, options.override_model, options.turn_limit)
                             : build_review_prompt(base_prompt, kNoChecks, diff, options.model, options.override_model,
                                                   options.turn_limit);

  if (options.dry_run) {
    std::string out = review_prompt + "\n";
    if (!options.no_orchestrate)
      out += fmt::format(
          "\n# orchestrator: {} check(s) would run as parallel subprocesses\n"
          "# orchestrator: main pass would fan out one subprocess per touched file\n",
          selected.size());
    term::write_direct(term::Stream::Out, out);
    return {};
  }

  if (!options.no_orchestrate || options.checks_only)
    return run_orchestrated(options, selected, diff, base_prompt, minimum);
  NUVEX_TRY(ensure_legacy_check_tools_are_unrestricted(selected));
  return run_legacy(options, review_prompt);
}

base::Result<void> review(const ReviewOptions& options) {
  auto root_text = find_repo_root();
  if (!root_text) return std::unexpected(std::move(root_text).error().context("not inside a git repository"));
  const std::filesystem::path root(*root_text);

  std::optional<base::Fd> untracked_root;
  if (!options.range) untracked_root = NUVEX_TRY(open_untracked_root(root));

  auto severity = Severity::from_str(base::trim_white_space(options.severity).empty() ? "medium" : options.severity);
  if (!severity) return base::fail("--severity: " + severity.error().message());
  const Severity minimum = *severity;

  auto touched = NUVEX_TRY(touched_files(root, options.range, options.files));
  std::string diff = NUVEX_TRY(collect_diff(root, options.range, options.files));
  std::size_t unreadable = 0;
  if (untracked_root) {
    const auto untracked = NUVEX_TRY(untracked_files(*untracked_root, options.files));
    if (!untracked.empty()) {
      std::ostringstream skipped;
      UntrackedDiff synthesized = synthesize_untracked_diff(*untracked_root, untracked, skipped);
      diff += synthesized.text;
      unreadable = synthesized.unreadable.size();
      report_lines(skipped.str());
      for (const auto& path : untracked)
        if (std::ranges::find(touched, path) == touched.end()) touched.push_back(path);
    }
    untracked_root.reset();
  }
  // Whatever else the review does, a changed file it could not read was not
  // reviewed: a script must not take the review for a clean change.
  const auto incomplete = [&](base::Result<void> done) -> base::Result<void> {
    if (!done || unreadable == 0) return done;
    return base::fail(
        fmt::format("{} untracked file(s) could not be read, so the review is incomplete", unreadable));
  };

  if (base::trim_white_space(diff).empty()) {
    if (unreadable > 0) return incomplete({});
    term::write(term::Stream::Err, "nuvex review: no changes to review\n");
    return {};
  }
  return incomplete(review_diff(options, root, touched, diff, minimum));
}

}  // namespace

base::Result<void> handle_review(const ReviewOptions& options) {
  auto done = review(options);
  if (!done) return std::unexpected(cleaned(std::move(done).error()));
  return done;
}

}  // namespace nuvex::cli::review
