#include "core/agents/schedule_tool/schedule_tool.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "core/recipe/validate_recipe.hpp"
#include "core/recipe/validate_recipe_for_scheduling.hpp"

namespace nuvex::agents {

namespace {

constexpr std::int32_t kInvalidParams = -32602;
constexpr std::int32_t kInternal = mcp::kInternalErrorCode;

std::unexpected<mcp::ErrorData> tool_error(std::int32_t code, std::string message) {
  return std::unexpected(mcp::ErrorData{code, std::move(message), std::nullopt});
}

std::vector<mcp::Content> text(std::string t) { return {mcp::TextContent{std::move(t), std::nullopt, std::nullopt}}; }

std::optional<std::string> string_arg(const base::Json& args, std::string_view key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string lossy(const std::filesystem::path& p) { return base::to_valid_utf8(p.native()); }

}  // namespace

base::Expected<ScheduleRecipe, mcp::ErrorData> read_schedule_recipe(std::string_view path_text) {
  const std::string cannot_read = "Cannot read recipe file";
  std::error_code ec;
  const std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(path_text), ec);
  if (ec) return tool_error(kInternal, cannot_read);
  auto fd = scheduler::open_regular_schedule_recipe(canonical);
  if (!fd) {
    if (base::file_error_code(fd.error()) == std::errc::invalid_argument)
      return tool_error(kInternal, std::string(scheduler::kNotRegularFile));
    return tool_error(kInternal, cannot_read);
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return tool_error(kInternal, cannot_read);
  if (!S_ISREG(st.st_mode)) return tool_error(kInternal, std::string(scheduler::kNotRegularFile));
  const std::string too_large = fmt::format("Recipe file exceeds the {} byte limit", scheduler::kMaxRecipeBytes);
  if (static_cast<std::uint64_t>(st.st_size) > scheduler::kMaxRecipeBytes) return tool_error(kInternal, too_large);
  auto bytes = base::read_to_end(fd->get(), scheduler::kMaxRecipeBytes + 1);
  if (!bytes) return tool_error(kInternal, cannot_read);
  if (bytes->size() > scheduler::kMaxRecipeBytes) return tool_error(kInternal, too_large);
  if (!base::is_valid_utf8(*bytes)) return tool_error(kInternal, "Recipe file must be valid UTF-8");
  return ScheduleRecipe{std::move(*bytes), canonical};
}

base::Expected<std::vector<mcp::Content>, mcp::ErrorData> SchedulerScheduleTool::execute(const base::Json& arguments) {
  const auto action = string_arg(arguments, "action");
  if (!action) return tool_error(kInvalidParams, "Missing 'action' parameter");
  const std::string_view a = *action;

  auto job_id = [&](std::int32_t code) -> base::Expected<std::string, mcp::ErrorData> {
    auto id = string_arg(arguments, "job_id");
    if (!id) return tool_error(code, "Missing 'job_id' parameter");
    return *id;
  };
  auto failed = [](std::string_view prefix, const scheduler::SchedulerError& e) {
    return tool_error(kInternal, std::string(prefix) + e.display());
  };

  if (a == "list") {
    auto jobs = scheduler_->list_scheduled_jobs();
    if (!jobs) return failed("Failed to list jobs: ", jobs.error());
    return text("Scheduled Jobs:\n" + scheduler::jobs_to_json_text(*jobs));
  }

  if (a == "create") {
    auto recipe_path = string_arg(arguments, "recipe_path");
    if (!recipe_path) return tool_error(kInvalidParams, "Missing 'recipe_path' parameter");
    auto cron = string_arg(arguments, "cron_expression");
    if (!cron) return tool_error(kInvalidParams, "Missing 'cron_expression' parameter");
    const std::string mode = string_arg(arguments, "execution_mode").value_or("background");
    auto recipe = read_schedule_recipe(*recipe_path);
    if (!recipe) return std::unexpected(std::move(recipe).error());
    std::optional<std::string> dir;
    if (recipe->canonical_path.has_parent_path()) dir = lossy(recipe->canonical_path.parent_path());
    auto valid =
        recipe::validate_recipe_for_scheduling(recipe->text, dir, recipe::recipe_file_format(recipe->canonical_path));
    if (!valid) return tool_error(kInternal, valid.error().display());
    scheduler::ScheduledJob job;
    job.id = "agent_created_" + base::uuid_v4();
    job.source = lossy(recipe->canonical_path);
    job.cron = *cron;
    job.recipe_base_dir = dir;
    const std::string id = job.id;
    if (auto added = scheduler_->add_scheduled_job_with_recipe(std::move(job), recipe->text, recipe->canonical_path);
        !added)
      return failed("Failed to create job: ", added.error());
    return text(
        fmt::format("Successfully created scheduled job '{}' for recipe '{}' with cron expression '{}' in {} mode", id,
                    *recipe_path, *cron, mode));
  }

  if (a == "run_now") {
    auto id = job_id(kInvalidParams);
    if (!id) return std::unexpected(std::move(id).error());
    auto ran = scheduler_->run_now(*id);
    if (!ran) return failed("Failed to run job: ", ran.error());
    return text(fmt::format("Successfully started job '{}'. Session ID: {}", *id, *ran));
  }

  struct Simple {
    std::string_view action;
    std::string_view failure;
    std::string_view success;
  };
  static constexpr Simple kSimple[] = {
      {"pause", "Failed to pause job: ", "Successfully paused job '{}'"},
      {"unpause", "Failed to unpause job: ", "Successfully unpaused job '{}'"},
      {"delete", "Failed to remove schedule: ", "Successfully removed schedule for job '{}'"},
      {"kill", "Failed to kill job: ", "Successfully killed running job '{}'"},
  };
  for (const auto& s : kSimple) {
    if (a != s.action) continue;
    auto id = job_id(kInternal);
    if (!id) return std::unexpected(std::move(id).error());
    scheduler::SchedulerResult<void> done;
    if (a == "pause") done = scheduler_->pause_schedule(*id);
    else if (a == "unpause") done = scheduler_->unpause_schedule(*id);
    else if (a == "delete") done = scheduler_->remove_scheduled_job(*id, false);
    else done = scheduler_->kill_running_job(*id);
    if (!done) return failed(s.failure, done.error());
    return text(fmt::vformat(s.success, fmt::make_format_args(*id)));
  }

  if (a == "inspect") {
    auto id = job_id(kInternal);
    if (!id) return std::unexpected(std::move(id).error());
    auto info = scheduler_->get_running_job_info(*id);
    if (!info) return failed("Failed to inspect job: ", info.error());
    if (!*info) return text(fmt::format("Job '{}' is not currently running", *id));
    const auto seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now() - (*info)->started).count();
    return text(fmt::format("Job '{}' is currently running:\n- Session ID: {}\n- Started: {}\n- Duration: {} seconds",
                            *id, (*info)->session_id, base::format_rfc3339_utc_offset((*info)->started), seconds));
  }

  if (a == "sessions") {
    auto id = job_id(kInvalidParams);
    if (!id) return std::unexpected(std::move(id).error());
    std::size_t limit = 50;
    if (auto it = arguments.find("limit"); it != arguments.end()) {
      if (it->is_number_unsigned()) limit = it->get<std::uint64_t>();
      else if (it->is_number_integer() && it->get<std::int64_t>() >= 0)
        limit = static_cast<std::size_t>(it->get<std::int64_t>());
    }
    auto found = scheduler_->sessions(*id, limit);
    if (!found) return failed("Failed to list sessions: ", found.error());
    if (found->empty()) return text(fmt::format("No sessions found for job '{}'", *id));
    std::string lines;
    for (const auto& [sid, s] : *found) {
      if (!lines.empty()) lines += "\n";
      lines +=
          fmt::format("- Session: {} (Messages: {}, Working Dir: {})", sid, s.message_count, s.working_dir.string());
    }
    return text(fmt::format("Sessions for job '{}':\n{}", *id, lines));
  }

  if (a == "session_content") {
    auto sid = string_arg(arguments, "session_id");
    if (!sid) return tool_error(kInternal, "Missing 'session_id' parameter");
    auto s = sessions_->get_session(*sid, true, {});
    if (!s) return tool_error(kInternal, fmt::format("Failed to read session for '{}': {}", *sid, s.error().message()));
    // The tool reads what scheduled runs wrote, not the user's other
    // conversations (gateway, editor or terminal sessions).
    if (!s->schedule_id)
      return tool_error(kInternal, fmt::format("Session '{}' is not a session of a scheduled job", *sid));
    if (s->conversation) s->conversation = conversation::Conversation(s->conversation->agent_visible_messages());
    auto json = session::session_to_json(*s);
    if (!json) return tool_error(kInternal, "Failed to serialize metadata: " + json.error().message());
    mcp::TextContent content{fmt::format("Session '{}' Content:\n\nSession:\n{}", *sid, base::to_pretty(*json)),
                             std::nullopt, mcp::Annotations{}};
    content.annotations->audience = std::vector<mcp::Role>{mcp::Role::Assistant};
    return std::vector<mcp::Content>{std::move(content)};
  }

  return tool_error(kInternal, "Unknown action: " + *action);
}

}  // namespace nuvex::agents
