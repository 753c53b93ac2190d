#pragma once

// What every part of the program that manages cron jobs sees of the
// scheduler: the job record, the error of every operation, the files the
// scheduler owns (`schedule.json` and the folder of private recipe copies)
// and the interface of its operations. Kept below the agents so that the
// schedule tool can hold a scheduler without the scheduler's own weight.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "base/fd.hpp"
#include "base/json.hpp"
#include "core/session/session.hpp"

namespace nuvex::scheduler {

using TimePoint = std::chrono::system_clock::time_point;

// The largest recipe the scheduler reads or copies.
inline constexpr std::size_t kMaxRecipeBytes = 1048576;

// One job; each field's name is its key in `schedule.json`, in this order.
struct ScheduledJob {
  std::string id;
  std::string source;
  std::string cron;
  std::optional<TimePoint> last_run;
  bool currently_running = false;
  bool paused = false;
  std::optional<std::string> current_session_id;
  std::optional<TimePoint> process_start_time;
  std::vector<std::pair<std::string, std::string>> parameters;
  std::optional<std::string> recipe_base_dir;

  bool operator==(const ScheduledJob&) const = default;
};

// The error of every scheduler operation.
class SchedulerError {
 public:
  enum class Kind {
    JobIdExists,
    JobNotFound,
    StorageError,
    RecipeLoadError,
    AgentSetupError,
    PersistError,
    CronParseError,
    SchedulerInternalError,
    OperationError,
  };

  static SchedulerError job_id_exists(std::string id) { return {Kind::JobIdExists, std::move(id)}; }
  static SchedulerError job_not_found(std::string id) { return {Kind::JobNotFound, std::move(id)}; }
  // `cause` is the I/O error; it stays reachable as the cause.
  static SchedulerError storage(base::Error cause);
  // A storage error that is its own whole story: a schedule file nuvex must
  // not touch, for instance.
  static SchedulerError storage(std::string text) { return {Kind::StorageError, std::move(text)}; }
  static SchedulerError recipe_load(std::string text) { return {Kind::RecipeLoadError, std::move(text)}; }
  static SchedulerError agent_setup(std::string text) { return {Kind::AgentSetupError, std::move(text)}; }
  static SchedulerError persist(std::string text) { return {Kind::PersistError, std::move(text)}; }
  static SchedulerError cron_parse(std::string text) { return {Kind::CronParseError, std::move(text)}; }
  static SchedulerError internal(std::string text) { return {Kind::SchedulerInternalError, std::move(text)}; }
  static SchedulerError operation(base::Error cause);
  static SchedulerError operation(std::string message) { return operation(base::Error(std::move(message))); }

  Kind kind() const { return kind_; }
  // The id or text the error carries (the cause's message for the two that
  // carry an error).
  const std::string& text() const { return text_; }
  // The carried error of StorageError and OperationError.
  const std::optional<base::Error>& cause() const { return cause_; }

  // "Job ID 'x' not found.", "Storage error: ...", "Invalid cron string: ..." ...
  std::string display() const;
  // The display text as an error whose chain continues with the cause.
  base::Error into_error() const;

 private:
  SchedulerError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<base::Error> cause_;
};

template <class T>
using SchedulerResult = base::Expected<T, SchedulerError>;

// ---- the schedule file ----

base::Json job_to_json(const ScheduledJob& job);
base::Result<ScheduledJob> job_from_json(const base::Json& value);
// The indented JSON array of `schedule.json` (two spaces, all ten keys).
std::string jobs_to_json_text(const std::vector<ScheduledJob>& jobs);
// Reads the whole job list; one bad object fails the whole text.
base::Result<std::vector<ScheduledJob>> jobs_from_json_text(std::string_view text);

// What a reader found at the schedule file's path.
struct ScheduleFileContent {
  enum class State { Missing, Empty, Jobs, Unreadable, Unparsable };
  State state = State::Missing;
  std::vector<ScheduledJob> jobs;
  // Why the file could not be read or parsed.
  std::string error;
};
ScheduleFileContent read_schedule_file(const std::filesystem::path& path);

// Why a schedule file with `content` may not be changed: it cannot be read
// or does not parse (the error names the path and where the text broke).
// Such a file holds the only record of its jobs, so nothing replaces it.
std::optional<SchedulerError> schedule_file_problem(const std::filesystem::path& path,
                                                    const ScheduleFileContent& content);

// Replaces `schedule.json` atomically with `jobs`, creating its folder.
// Refuses with `schedule_file_problem` when the file there cannot be read
// or does not parse.
SchedulerResult<void> write_schedule_file(const std::filesystem::path& path, const std::vector<ScheduledJob>& jobs);

// Serialises changes of `schedule.json` between processes: held while a
// writer re-reads, changes and writes the file.
std::filesystem::path schedule_file_lock_path(const std::filesystem::path& schedule_file);

// <data>/schedule.json, creating the data folder.
base::Result<std::filesystem::path> get_default_scheduler_storage_path();
// <data>/scheduled_recipes, created.
SchedulerResult<std::filesystem::path> get_default_scheduled_recipes_dir();
// The folder of copies that belongs to the schedule file `storage_path`.
std::filesystem::path scheduled_recipes_dir_for(const std::filesystem::path& storage_path);
// "<id>.<extension of source>", "yaml" when there is none.
std::string recipe_copy_file_name(std::string_view job_id, const std::filesystem::path& source);

// Writes a private copy (0600) through a temporary file renamed over `path`,
// so a link planted at `path` is replaced, never followed.
SchedulerResult<void> write_schedule_recipe_bytes(const std::filesystem::path& path, std::string_view bytes);
// Opens `path` for reading only when it is a regular file and not a link;
// a pipe never blocks the open. The error's code is EINVAL with
// "Recipe path must reference a regular file" for anything else.
base::Result<base::Fd> open_regular_schedule_recipe(const std::filesystem::path& path);
inline constexpr std::string_view kNotRegularFile = "Recipe path must reference a regular file";

// What `get_running_job_info` answers for a running job.
struct RunningJobInfo {
  std::string session_id;
  TimePoint started;
};

// The operations of the scheduler. Each may run on any thread; `run_now`
// blocks its caller for the whole run.
class SchedulerTrait {
 public:
  virtual ~SchedulerTrait() = default;

  virtual SchedulerResult<void> add_scheduled_job(ScheduledJob job, bool copy_recipe) = 0;
  virtual SchedulerResult<void> add_scheduled_job_with_recipe(ScheduledJob job, std::string_view recipe_bytes,
                                                              const std::filesystem::path& recipe_path) = 0;
  virtual SchedulerResult<void> schedule_recipe(const std::filesystem::path& recipe_path,
                                                std::optional<std::string> cron) = 0;
  // Fails when the schedule file cannot be read or does not parse, rather
  // than answer with a list that lacks its jobs.
  virtual SchedulerResult<std::vector<ScheduledJob>> list_scheduled_jobs() = 0;
  virtual SchedulerResult<void> remove_scheduled_job(std::string_view id, bool remove_recipe) = 0;
  virtual SchedulerResult<void> pause_schedule(std::string_view id) = 0;
  virtual SchedulerResult<void> unpause_schedule(std::string_view id) = 0;
  virtual SchedulerResult<std::string> run_now(std::string_view id) = 0;
  virtual SchedulerResult<std::vector<std::pair<std::string, session::Session>>> sessions(std::string_view id,
                                                                                          std::size_t limit) = 0;
  virtual SchedulerResult<void> update_schedule(std::string_view id, std::string_view new_cron) = 0;
  virtual SchedulerResult<void> kill_running_job(std::string_view id) = 0;
  virtual SchedulerResult<std::optional<RunningJobInfo>> get_running_job_info(std::string_view id) = 0;
};

}  // namespace nuvex::scheduler
