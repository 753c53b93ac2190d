#include "core/scheduler_trait/scheduler_trait.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "store/config/paths.hpp"

namespace nuvex::scheduler {

namespace {

base::Error os_error(int err, std::string message) {
  return base::Error::of(std::error_code(err, std::system_category()), std::move(message));
}

// RFC 3339 in UTC with "Z" and only the fraction digits the value needs.
std::string format_time(TimePoint t) {
  std::string text = base::format_rfc3339_utc_offset(t);
  if (text.ends_with("+00:00")) text.replace(text.size() - 6, 6, "Z");
  return text;
}

base::Json optional_time(const std::optional<TimePoint>& t) { return t ? base::Json(format_time(*t)) : base::Json(); }

base::Result<std::optional<TimePoint>> read_optional_time(const base::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<TimePoint>{};
  if (!it->is_string())
    return std::unexpected(base::invalid_type(*it, "a timestamp").context(fmt::format("`{}`", key)));
  auto t = base::parse_rfc3339(it->get_ref<const std::string&>());
  if (!t) return std::unexpected(std::move(t).error().context(fmt::format("`{}`", key)));
  return std::optional<TimePoint>{*t};
}

base::Result<std::string> read_required_text(const base::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return std::unexpected(base::missing_field(key));
  if (!it->is_string()) return std::unexpected(base::invalid_type(*it, "a string").context(fmt::format("`{}`", key)));
  return it->get<std::string>();
}

base::Result<std::optional<std::string>> read_optional_text(const base::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::optional<std::string>{};
  if (!it->is_string()) return std::unexpected(base::invalid_type(*it, "a string").context(fmt::format("`{}`", key)));
  return std::optional<std::string>{it->get<std::string>()};
}

base::Result<bool> read_bool_or_false(const base::Json& object, std::string_view key) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  if (!it->is_boolean()) return std::unexpected(base::invalid_type(*it, "a boolean").context(fmt::format("`{}`", key)));
  return it->get<bool>();
}

}  // namespace

// ---- errors ----

SchedulerError SchedulerError::storage(base::Error cause) {
  SchedulerError e(Kind::StorageError, cause.message());
  e.cause_ = std::move(cause);
  return e;
}

SchedulerError SchedulerError::operation(base::Error cause) {
  SchedulerError e(Kind::OperationError, cause.full_message());
  e.cause_ = std::move(cause);
  return e;
}

std::string SchedulerError::display() const {
  switch (kind_) {
    case Kind::JobIdExists: return fmt::format("Job ID '{}' already exists.", text_);
    case Kind::JobNotFound: return fmt::format("Job ID '{}' not found.", text_);
    case Kind::StorageError: return "Storage error: " + text_;
    case Kind::RecipeLoadError: return "Recipe load error: " + text_;
    case Kind::AgentSetupError: return "Agent setup error: " + text_;
    case Kind::PersistError: return "Failed to persist schedules: " + text_;
    case Kind::CronParseError: return "Invalid cron string: " + text_;
    case Kind::SchedulerInternalError: return "Scheduler internal error: " + text_;
    case Kind::OperationError: return "Scheduler operation failed: " + text_;
  }
  return text_;
}

base::Error SchedulerError::into_error() const {
  base::Error e = base::Error::of(*this, display());
  if (cause_) return std::move(e).caused_by(*cause_);
  return e;
}

// ---- the schedule file ----

base::Json job_to_json(const ScheduledJob& job) {
  base::Json params = base::Json::array();
  for (const auto& [name, value] : job.parameters) params.push_back(base::Json::array({name, value}));
  base::Json o = base::Json::object();
  o["id"] = job.id;
  o["source"] = job.source;
  o["cron"] = job.cron;
  o["last_run"] = optional_time(job.last_run);
  o["currently_running"] = job.currently_running;
  o["paused"] = job.paused;
  o["current_session_id"] = job.current_session_id ? base::Json(*job.current_session_id) : base::Json();
  o["process_start_time"] = optional_time(job.process_start_time);
  o["parameters"] = std::move(params);
  o["recipe_base_dir"] = job.recipe_base_dir ? base::Json(*job.recipe_base_dir) : base::Json();
  return o;
}

base::Result<ScheduledJob> job_from_json(const base::Json& value) {
  if (!value.is_object()) return std::unexpected(base::invalid_type(value, "a scheduled job object"));
  ScheduledJob job;
  job.id = NUVEX_TRY(read_required_text(value, "id"));
  job.source = NUVEX_TRY(read_required_text(value, "source"));
  job.cron = NUVEX_TRY(read_required_text(value, "cron"));
  job.last_run = NUVEX_TRY(read_optional_time(value, "last_run"));
  job.currently_running = NUVEX_TRY(read_bool_or_false(value, "currently_running"));
  job.paused = NUVEX_TRY(read_bool_or_false(value, "paused"));
  job.current_session_id = NUVEX_TRY(read_optional_text(value, "current_session_id"));
  job.process_start_time = NUVEX_TRY(read_optional_time(value, "process_start_time"));
  if (auto it = value.find("parameters"); it != value.end() && !it->is_null()) {
    if (!it->is_array()) return std::unexpected(base::invalid_type(*it, "a list of pairs").context("`parameters`"));
    for (const auto& pair : *it) {
      if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
        return std::unexpected(base::invalid_type(pair, "a pair of strings").context("`parameters`"));
      job.parameters.emplace_back(pair[0].get<std::string>(), pair[1].get<std::string>());
    }
  }
  job.recipe_base_dir = NUVEX_TRY(read_optional_text(value, "recipe_base_dir"));
  return job;
}

std::string jobs_to_json_text(const std::vector<ScheduledJob>& jobs) {
  base::Json list = base::Json::array();
  for (const auto& job : jobs) list.push_back(job_to_json(job));
  return base::to_pretty(list);
}

base::Result<std::vector<ScheduledJob>> jobs_from_json_text(std::string_view text) {
  base::Json parsed = NUVEX_TRY(base::parse_json(text));
  if (!parsed.is_array()) return std::unexpected(base::invalid_type(parsed, "a list of scheduled jobs"));
  std::vector<ScheduledJob> jobs;
  for (std::size_t i = 0; i < parsed.size(); ++i) {
    auto job = job_from_json(parsed[i]);
    if (!job) return std::unexpected(std::move(job).error().context(fmt::format("job {}", i)));
    jobs.push_back(std::move(*job));
  }
  return jobs;
}

ScheduleFileContent read_schedule_file(const std::filesystem::path& path) {
  ScheduleFileContent out;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return out;
  auto text = base::read_file(path);
  if (!text) {
    out.state = ScheduleFileContent::State::Unreadable;
    out.error = text.error().message();
    return out;
  }
  if (text->find_first_not_of(" \t\r\n\f\v") == std::string::npos) {
    out.state = ScheduleFileContent::State::Empty;
    return out;
  }
  auto jobs = jobs_from_json_text(*text);
  if (!jobs) {
    out.state = ScheduleFileContent::State::Unparsable;
    out.error = jobs.error().full_message();
    return out;
  }
  out.state = ScheduleFileContent::State::Jobs;
  out.jobs = std::move(*jobs);
  return out;
}

std::optional<SchedulerError> schedule_file_problem(const std::filesystem::path& path,
                                                    const ScheduleFileContent& content) {
  std::string_view what;
  switch (content.state) {
    case ScheduleFileContent::State::Unparsable: what = "does not parse"; break;
    case ScheduleFileContent::State::Unreadable: what = "cannot be read"; break;
    default: return std::nullopt;
  }
  return SchedulerError::storage(
      std::string(fmt::format("schedule file {} {}: {}. nuvex leaves it as it is and changes no job until you fix it",
                              base::quoted_path(path), what, base::trim_end_white_space(content.error))));
}

SchedulerResult<void> write_schedule_file(const std::filesystem::path& path, const std::vector<ScheduledJob>& jobs) {
  if (path.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec)
      return std::unexpected(SchedulerError::storage(base::Error::of(
          ec, fmt::format("Failed to create {}: {}", base::quoted_path(path.parent_path()), ec.message()))));
  }
  // A file that no longer parses still holds the only record of its jobs,
  // and the text is the user's to mend: it is never replaced.
  if (auto problem = schedule_file_problem(path, read_schedule_file(path))) return std::unexpected(std::move(*problem));
  base::remove_stale_temporary_files_beside(path);
  auto written = base::write_file_atomically(path, jobs_to_json_text(jobs), base::FileMode::UmaskDefault);
  if (!written) return std::unexpected(SchedulerError::storage(std::move(written).error()));
  return {};
}

std::filesystem::path schedule_file_lock_path(const std::filesystem::path& schedule_file) {
  std::filesystem::path lock = schedule_file;
  lock += ".lock";
  return lock;
}

base::Result<std::filesystem::path> get_default_scheduler_storage_path() {
  std::filesystem::path dir = config::Paths::get_dir(config::DirKind::Data);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(
        base::Error::of(ec, fmt::format("Failed to create {}: {}", base::quoted_path(dir), ec.message())));
  return dir / "schedule.json";
}

SchedulerResult<std::filesystem::path> get_default_scheduled_recipes_dir() {
  std::filesystem::path dir = config::Paths::get_dir(config::DirKind::Data) / "scheduled_recipes";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec)
    return std::unexpected(SchedulerError::storage(
        base::Error::of(ec, fmt::format("Failed to create {}: {}", base::quoted_path(dir), ec.message()))));
  return dir;
}

std::filesystem::path scheduled_recipes_dir_for(const std::filesystem::path& storage_path) {
  std::filesystem::path parent = storage_path.parent_path();
  if (parent.empty()) parent = ".";
  return parent / "scheduled_recipes";
}

std::string recipe_copy_file_name(std::string_view job_id, const std::filesystem::path& source) {
  std::string ext = source.extension().string();
  if (!ext.empty()) ext.erase(0, 1);
  if (ext.empty() || !base::is_valid_utf8(ext)) ext = "yaml";
  return fmt::format("{}.{}", job_id, ext);
}

SchedulerResult<void> write_schedule_recipe_bytes(const std::filesystem::path& path, std::string_view bytes) {
  if (bytes.size() > kMaxRecipeBytes)
    return std::unexpected(
        SchedulerError::recipe_load(fmt::format("Recipe file exceeds the {} byte limit", kMaxRecipeBytes)));
  // A new file renamed over the copy: whatever lies at `path` (an older copy,
  // or a link someone planted there) is replaced, never written through.
  base::remove_stale_temporary_files_beside(path);
  auto written = base::write_file_atomically(path, bytes, base::FileMode::OwnerOnly);
  // On failure the temporary is gone and `path` keeps what it held.
  if (!written) return std::unexpected(SchedulerError::storage(std::move(written).error()));
  return {};
}

base::Result<base::Fd> open_regular_schedule_recipe(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const int err = errno;
    return std::unexpected(os_error(err, std::error_code(err, std::system_category()).message()));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(os_error(EINVAL, std::string(kNotRegularFile)));
  const int raw = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (raw < 0) {
    const int err = errno;
    return std::unexpected(os_error(err, std::error_code(err, std::system_category()).message()));
  }
  base::Fd fd(raw);
  if (::fstat(fd.get(), &st) != 0) {
    const int err = errno;
    return std::unexpected(os_error(err, std::error_code(err, std::system_category()).message()));
  }
  if (!S_ISREG(st.st_mode)) return std::unexpected(os_error(EINVAL, std::string(kNotRegularFile)));
  // Reads of a regular file never wait; the flag only guarded the open.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

}  // namespace nuvex::scheduler
