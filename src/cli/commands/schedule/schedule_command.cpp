#include "cli/commands/schedule/schedule_command.hpp"

#include <array>
#include <memory>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/overloaded.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "cli/session/output/attention.hpp"
#include "cli/session/output/terminal_text.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/session/session_manager.hpp"
#include "term/style.hpp"

namespace nuvex::cli::schedule {

namespace {

using scheduler::SchedulerError;
using Stream = term::Stream;

void print_line(std::string_view text) { term::write(Stream::Out, std::string(text) + "\n"); }

// Jobs come from schedule.json, which the model's scheduling tool writes as
// well as the user; their sessions' names may be the model's titles. Each is
// shown on its line without its control characters.
std::string shown(std::string_view text) { return output::sanitize_terminal_line(text); }

constexpr std::array<std::string_view, 7> kShorthands = {"@yearly", "@annually", "@monthly", "@weekly",
                                                         "@daily",  "@midnight", "@hourly"};

std::string_view kind_name(SchedulerError::Kind kind) {
  switch (kind) {
    case SchedulerError::Kind::JobIdExists: return "JobIdExists";
    case SchedulerError::Kind::JobNotFound: return "JobNotFound";
    case SchedulerError::Kind::StorageError: return "StorageError";
    case SchedulerError::Kind::RecipeLoadError: return "RecipeLoadError";
    case SchedulerError::Kind::AgentSetupError: return "AgentSetupError";
    case SchedulerError::Kind::PersistError: return "PersistError";
    case SchedulerError::Kind::CronParseError: return "CronParseError";
    case SchedulerError::Kind::SchedulerInternalError: return "SchedulerInternalError";
    case SchedulerError::Kind::OperationError: return "OperationError";
  }
  return "SchedulerError";
}

// The kind's name and its detail: `OperationError("Job 'x' failed: ...")`.
std::string diagnostic(const SchedulerError& e) {
  return fmt::format("{}({})", kind_name(e.kind()), base::debug_quote(e.text()));
}

struct Opened {
  std::shared_ptr<session::SessionManager> sessions;
  std::shared_ptr<scheduler::Scheduler> scheduler;
};

// Every run this process makes, its own run-now's or a job falling due
// meanwhile, says on the terminal which extension it goes on without.
scheduler::JobRunner reporting_runner() {
  return [](const scheduler::ScheduledJob& job, std::shared_ptr<scheduler::JobsTable> jobs, const std::string& job_id,
            base::CancellationToken token, std::shared_ptr<session::SessionManager> sessions) {
    scheduler::JobRunReports reports;
    reports.extension_failed = [](std::string_view name, const base::Error& error) {
      output::show_extension_failures({output::ExtensionFailure{std::string(name), error}});
    };
    return scheduler::execute_job(job, std::move(jobs), job_id, std::move(token), std::move(sessions), reports);
  };
}

base::Result<Opened> open_scheduler() {
  auto path = scheduler::get_default_scheduler_storage_path();
  if (!path) return std::unexpected(std::move(path).error().context("Failed to get scheduler storage path"));
  auto manager = NUVEX_TRY(session::SessionManager::instance());
  auto sessions = std::make_shared<session::SessionManager>(std::move(manager));
  scheduler::SchedulerOptions options;
  options.runner = reporting_runner();
  auto created = scheduler::Scheduler::create(*path, sessions, std::move(options));
  if (!created) return std::unexpected(created.error().into_error().context("Failed to initialize scheduler"));
  return Opened{std::move(sessions), std::move(*created)};
}

std::string extension_or_yaml(const std::filesystem::path& p) {
  std::string ext = p.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (ext.empty() || !base::is_valid_utf8(ext)) ext = "yaml";
  return ext;
}

base::Result<void> handle_add(const SchedulerCommand::Add& add) {
  print_line(fmt::format("[CLI Debug] Scheduling job ID: {}, Cron: {}, Recipe Source Path: {}", add.schedule_id,
                         add.cron, add.recipe_source));
  // The scheduler takes five or six fields; a shorthand is stored in its
  // five-field form. Only an expression it takes is met with a tick.
  const std::string cron = expand_cron_shorthand(add.cron);
  NUVEX_TRY(validate_cron_expression(add.cron, scheduler::Scheduler::check_cron(cron).has_value()));
  scheduler::ScheduledJob job;
  job.id = add.schedule_id;
  job.source = add.recipe_source;
  job.cron = cron;
  job.parameters = add.params;
  auto opened = NUVEX_TRY(open_scheduler());
  auto added = opened.scheduler->add_scheduled_job(std::move(job), true);
  if (!added) {
    const auto& e = added.error();
    if (e.kind() == SchedulerError::Kind::JobIdExists)
      return base::fail(fmt::format("Job with ID '{}' already exists.", add.schedule_id));
    if (e.kind() == SchedulerError::Kind::RecipeLoadError)
      return base::fail(fmt::format("Error with recipe source: {}. Path: {}", e.text(), add.recipe_source));
    return std::unexpected(e.into_error().context(fmt::format("Failed to add job '{}' to scheduler", add.schedule_id)));
  }
  std::filesystem::path dir = ".nuvex_scheduled_recipes";
  if (auto d = scheduler::get_default_scheduled_recipes_dir()) dir = *d;
  else dir = std::filesystem::path(".") / ".nuvex_scheduled_recipes";
  const std::filesystem::path expected =
      dir / (add.schedule_id + "." + extension_or_yaml(std::filesystem::path(add.recipe_source)));
  print_line(
      fmt::format("Scheduled job '{}' added. Recipe expected at {}", add.schedule_id, base::quoted_path(expected)));
  return {};
}

std::string status_label(const scheduler::ScheduledJob& job) {
  if (job.currently_running) return "\U0001F7E2 RUNNING";
  if (job.paused) return "\u23F8\uFE0F  PAUSED";
  return "\u23F9\uFE0F  IDLE";
}

base::Result<void> handle_list() {
  auto opened = NUVEX_TRY(open_scheduler());
  const auto listed = opened.scheduler->list_scheduled_jobs();
  if (!listed) return std::unexpected(listed.error().into_error().context("Failed to list scheduled jobs"));
  const auto& jobs = *listed;
  if (jobs.empty()) {
    print_line("No scheduled jobs found.");
    return {};
  }
  std::string out = "Scheduled Jobs:\n";
  for (const auto& job : jobs) {
    out += "- ID: " + shown(job.id) + "\n";
    out += "  Status: " + status_label(job) + "\n";
    out += "  Cron: " + shown(job.cron) + "\n";
    out += "  Recipe Source (in store): " + shown(job.source) + "\n";
    out +=
        "  Last Run: " + (job.last_run ? base::format_rfc3339_utc_offset(*job.last_run) : std::string("Never")) + "\n";
  }
  term::write(Stream::Out, out);
  return {};
}

base::Result<void> handle_remove(const std::string& id) {
  auto opened = NUVEX_TRY(open_scheduler());
  auto removed = opened.scheduler->remove_scheduled_job(id, false);
  if (!removed) {
    if (removed.error().kind() == SchedulerError::Kind::JobNotFound)
      return base::fail(fmt::format("Job with ID '{}' not found.", id));
    return std::unexpected(
        removed.error().into_error().context(fmt::format("Failed to remove job '{}' from scheduler", id)));
  }
  print_line(fmt::format("Scheduled job '{}' removed. Associated recipe was kept.", id));
  return {};
}

base::Result<void> handle_sessions(const std::string& id, std::optional<std::size_t> limit) {
  auto opened = NUVEX_TRY(open_scheduler());
  auto found = opened.scheduler->sessions(id, limit.value_or(50));
  if (!found)
    return base::fail(fmt::format("Failed to get sessions for schedule '{}': {}", id, diagnostic(found.error())));
  if (found->empty()) {
    print_line(fmt::format("No sessions found for schedule ID '{}'.", id));
    return {};
  }
  std::string out = fmt::format("Sessions for schedule ID '{}':\n", id);
  for (const auto& [sid, s] : *found)
    out += fmt::format("  - Session ID: {}, Messages: {}, Working Dir: {}, Description: \"{}\", Schedule ID: {}\n", sid,
                       s.message_count, shown(s.working_dir.string()), shown(s.name),
                       s.schedule_id ? base::debug_quote(*s.schedule_id) : std::string("None"));
  term::write(Stream::Out, out);
  return {};
}

base::Result<void> handle_run_now(const std::string& id) {
  auto opened = NUVEX_TRY(open_scheduler());
  auto ran = opened.scheduler->run_now(id);
  if (!ran) {
    if (ran.error().kind() == SchedulerError::Kind::JobNotFound)
      return base::fail(fmt::format("Job with ID '{}' not found.", id));
    // What the job said, as the user reads it: not the error's kind.
    const auto& e = ran.error();
    return base::fail(fmt::format("Failed to run schedule '{}' now: {}", id,
                                  e.kind() == SchedulerError::Kind::OperationError ? e.text() : e.display()));
  }
  print_line(fmt::format("Successfully triggered schedule '{}'. New session ID: {}", id, *ran));
  return {};
}

}  // namespace

base::Result<void> validate_cron_expression(std::string_view expression, bool accepted) {
  if (base::trim_white_space(expression).empty()) return base::fail("Cron expression cannot be empty");
  std::vector<std::string_view> fields;
  for (std::size_t i = 0; i < expression.size();) {
    while (i < expression.size() && std::isspace(static_cast<unsigned char>(expression[i]))) ++i;
    std::size_t j = i;
    while (j < expression.size() && !std::isspace(static_cast<unsigned char>(expression[j]))) ++j;
    if (j > i) fields.push_back(expression.substr(i, j - i));
    i = j;
  }
  std::string out;
  if (fields.size() == 1 && expression.starts_with('@')) {
    bool known = false;
    for (auto s : kShorthands) known = known || s == expression;
    if (known) {
      if (accepted) out += fmt::format("\u2705 Using cron shorthand: {}\n", expression);
    } else {
      out += fmt::format("\u26A0\uFE0F  Unknown cron shorthand '{}'. Valid options: {}\n", expression,
                         fmt::join(kShorthands, ", "));
    }
  } else if (fields.size() == 5) {
    if (accepted) out += fmt::format("\u2705 Using standard 5-field cron format: {}\n", expression);
  } else if (fields.size() == 6) {
    if (accepted) out += fmt::format("\u2705 Using 6-field cron format with seconds: {}\n", expression);
  } else {
    out += fmt::format("\u26A0\uFE0F  Unusual cron format detected: '{}'\n", expression);
    out += "   Common formats:\n";
    out += "   - 5 fields: '0 * * * *' (minute hour day month weekday)\n";
    out += "   - 6 fields: '0 0 * * * *' (second minute hour day month weekday)\n";
    out += "   - Shorthand: '@hourly', '@daily', '@weekly', '@monthly'\n";
  }
  if (expression == "* * * * *") {
    out += "\u26A0\uFE0F  This will run every minute! Did you mean:\n";
    out += "   - '0 * * * *' for every hour?\n";
    out += "   - '0 0 * * *' for every day?\n";
  }
  term::write(Stream::Out, out);
  return {};
}

std::string expand_cron_shorthand(std::string_view expression) {
  if (expression == "@yearly" || expression == "@annually") return "0 0 1 1 *";
  if (expression == "@monthly") return "0 0 1 * *";
  if (expression == "@weekly") return "0 0 * * 0";
  if (expression == "@daily" || expression == "@midnight") return "0 0 * * *";
  if (expression == "@hourly") return "0 * * * *";
  return std::string(expression);
}

std::string cron_help_text() {
  struct Entry {
    std::string_view what;
    std::string_view description;
  };
  std::string out;
  auto section = [&](std::string_view heading, std::size_t width, std::initializer_list<Entry> entries) {
    out += std::string(heading) + "\n";
    for (const auto& e : entries) out += fmt::format("  {:<{}} - {}\n", e.what, width, e.description);
    out += "\n";
  };
  out += "\U0001F4C5 Cron Expression Guide for nuvex Scheduler\n";
  out += std::string(43, '=') + "\n\n";
  section("\U0001F550 HOURLY SCHEDULES (Most Common Request):", 16,
          {{"0 * * * *", "Every hour at minute 0 (e.g., 1:00, 2:00, 3:00...)"},
           {"30 * * * *", "Every hour at minute 30 (e.g., 1:30, 2:30, 3:30...)"},
           {"0 */2 * * *", "Every 2 hours at minute 0 (e.g., 2:00, 4:00, 6:00...)"},
           {"0 */3 * * *", "Every 3 hours at minute 0 (e.g., 3:00, 6:00, 9:00...)"},
           {"@hourly", "Every hour (same as \"0 * * * *\")"}});
  section("\U0001F4C5 DAILY SCHEDULES:", 16,
          {{"0 9 * * *", "Every day at 9:00 AM"},
           {"30 14 * * *", "Every day at 2:30 PM"},
           {"0 0 * * *", "Every day at midnight"},
           {"@daily", "Every day at midnight"}});
  section("\U0001F4C6 WEEKLY SCHEDULES:", 16,
          {{"0 9 * * 1", "Every Monday at 9:00 AM"},
           {"0 17 * * 5", "Every Friday at 5:00 PM"},
           {"0 0 * * 0", "Every Sunday at midnight"},
           {"@weekly", "Every Sunday at midnight"}});
  section("\U0001F5D3\uFE0F  MONTHLY SCHEDULES:", 16,
          {{"0 9 1 * *", "First day of every month at 9:00 AM"},
           {"0 0 15 * *", "15th of every month at midnight"},
           {"@monthly", "First day of every month at midnight"}});
  out += "\U0001F4DD CRON FORMAT:\n";
  out += "  Standard 5-field: minute hour day month weekday\n";
  out += "  \u250C\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500 minute (0 - 59)\n";
  out += "  \u2502 \u250C\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500 hour (0 - 23)\n";
  out += "  \u2502 \u2502 \u250C\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500\u2500 day of month (1 - 31)\n";
  out += "  \u2502 \u2502 \u2502 \u250C\u2500\u2500\u2500\u2500\u2500\u2500\u2500 month (1 - 12)\n";
  out += "  \u2502 \u2502 \u2502 \u2502 \u250C\u2500\u2500\u2500\u2500\u2500 day of week (0 - 7, Sunday = 0 or 7)\n";
  out += "  \u2502 \u2502 \u2502 \u2502 \u2502\n";
  out += "  * * * * *\n\n";
  section("\U0001F527 SPECIAL CHARACTERS:", 6,
          {{"*", "Any value (every minute, hour, day, etc.)"},
           {"*/n", "Every nth interval (*/5 = every 5 minutes)"},
           {"n-m", "Range (1-5 = 1,2,3,4,5)"},
           {"n,m", "List (1,3,5 = 1 or 3 or 5)"}});
  section("\u26A1 SHORTHAND EXPRESSIONS:", 10,
          {{"@yearly", "Once a year (0 0 1 1 *)"},
           {"@monthly", "Once a month (0 0 1 * *)"},
           {"@weekly", "Once a week (0 0 * * 0)"},
           {"@daily", "Once a day (0 0 * * *)"},
           {"@hourly", "Once an hour (0 * * * *)"}});
  out += "\U0001F4A1 EXAMPLES:\n";
  out += "  nuvex schedule add --schedule-id hourly-report --cron \"0 * * * *\" --recipe-source report.yaml\n";
  out += "  nuvex schedule add --schedule-id daily-backup --cron \"@daily\" --recipe-source backup.yaml\n";
  out += "  nuvex schedule add --schedule-id weekly-summary --cron \"0 9 * * 1\" --recipe-source summary.yaml\n";
  return out;
}

base::Result<void> handle_schedule_command(const SchedulerCommand& command) {
  return std::visit(
      base::Overloaded{
          [](const SchedulerCommand::Add& c) { return handle_add(c); },
          [](const SchedulerCommand::List&) { return handle_list(); },
          [](const SchedulerCommand::Remove& c) { return handle_remove(c.schedule_id); },
          [](const SchedulerCommand::Sessions& c) { return handle_sessions(c.schedule_id, c.limit); },
          [](const SchedulerCommand::RunNow& c) { return handle_run_now(c.schedule_id); },
          [](const SchedulerCommand::CronHelp&) -> base::Result<void> {
            term::write(Stream::Out, cron_help_text());
            return {};
          },
          [](const auto&) -> base::Result<void> {
            print_line("Service management has been removed as Temporal scheduler is no longer supported.");
            print_line("The built-in scheduler runs within the nuvex process and requires no external services.");
            return {};
          },
      },
      command.value);
}

}  // namespace nuvex::cli::schedule
