#pragma once

// The cron scheduler of recipe jobs: the jobs of `schedule.json` in memory,
// one cron task per job, and the operations of `SchedulerTrait`.
//
// Several nuvex processes of one user may hold a scheduler on the same file.
// Only the holder of "scheduler.lock" beside the file owns the cron tasks
// and fires jobs; every process does every operation. Each change re-reads
// the file under "schedule.json.lock", applies itself and writes the file
// back atomically, so no process drops another's jobs, and the owner brings
// its tasks in line with a changed file (before each firing and once a
// second). A run holds "scheduled_runs/<id>.lock" while it lasts: that lock,
// not the file's mark, says between processes whether a job runs.

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/cancellation.hpp"
#include "base/error.hpp"
#include "base/fd.hpp"
#include "core/scheduler_trait/scheduler_trait.hpp"
#include "core/session/session_manager.hpp"
#include "cron/scheduler.hpp"

namespace nuvex::scheduler {

// The jobs table: job id -> (cron task id, job). A job has no task while
// its process does not own the cron tasks, or while its recipe is missing.
struct JobEntry {
  std::optional<std::string> task_id;
  ScheduledJob job;
};

struct JobsTable {
  std::mutex mu;
  std::map<std::string, JobEntry, std::less<>> entries;
};

// One run of a job: the job as its task or operation saw it, the shared
// table (to record the session id), the token that kills it and the store.
// Answers the run's session id.
using JobRunner = std::function<base::Result<std::string>(const ScheduledJob& job, std::shared_ptr<JobsTable> jobs,
                                                          const std::string& job_id, base::CancellationToken token,
                                                          std::shared_ptr<session::SessionManager> sessions)>;

struct SchedulerOptions {
  // The clock of the cron tasks; the system's by default.
  std::shared_ptr<cron::Clock> clock;
  // What a firing and run_now call; `execute_job` by default.
  JobRunner runner;
};

class Scheduler final : public SchedulerTrait, public std::enable_shared_from_this<Scheduler> {
 public:
  // Loads the jobs of `storage_path` and starts. A missing, unreadable or
  // unparsable file starts an empty scheduler; it never fails for the file.
  static SchedulerResult<std::shared_ptr<Scheduler>> create(std::filesystem::path storage_path,
                                                            std::shared_ptr<session::SessionManager> sessions,
                                                            SchedulerOptions options = {});
  ~Scheduler() override;

  SchedulerResult<void> add_scheduled_job(ScheduledJob job, bool copy_recipe) override;
  SchedulerResult<void> add_scheduled_job_with_recipe(ScheduledJob job, std::string_view recipe_bytes,
                                                      const std::filesystem::path& recipe_path) override;
  SchedulerResult<void> schedule_recipe(const std::filesystem::path& recipe_path,
                                        std::optional<std::string> cron) override;
  SchedulerResult<std::vector<ScheduledJob>> list_scheduled_jobs() override;
  SchedulerResult<void> remove_scheduled_job(std::string_view id, bool remove_recipe) override;
  SchedulerResult<void> pause_schedule(std::string_view id) override;
  SchedulerResult<void> unpause_schedule(std::string_view id) override;
  SchedulerResult<std::string> run_now(std::string_view id) override;
  SchedulerResult<std::vector<std::pair<std::string, session::Session>>> sessions(std::string_view id,
                                                                                  std::size_t limit) override;
  SchedulerResult<void> update_schedule(std::string_view id, std::string_view new_cron) override;
  SchedulerResult<void> kill_running_job(std::string_view id) override;
  SchedulerResult<std::optional<RunningJobInfo>> get_running_job_info(std::string_view id) override;

  const std::filesystem::path& storage_path() const { return storage_path_; }
  // Whether this process fires the jobs.
  bool owns_cron_tasks() const { return owner_.load(); }

  // "0 " before five fields, six kept, others CronParseError; the fields
  // joined by single spaces.
  static SchedulerResult<std::string> six_field_expression(const ScheduledJob& job);
  // Whether the cron engine takes `cron` (five or six fields); the
  // CronParseError it would give when not. Logs nothing.
  static SchedulerResult<void> check_cron(std::string_view cron);
  // Clears the run fields; whether there were any.
  static bool clear_running_state(ScheduledJob& job);

 private:
  Scheduler(std::filesystem::path storage_path, std::shared_ptr<session::SessionManager> sessions,
            SchedulerOptions options);

  void load_jobs_from_storage();
  // Brings the table (and, in the owner, its cron tasks) in line with what
  // the file holds; a file that is missing, empty or unreadable changes
  // nothing. Writers replace the file by a rename, so a read needs no lock.
  void sync_from_file(const ScheduleFileContent& file);
  // Runs `change` on the table between a re-read and a write of the file,
  // both under the file's lock.
  SchedulerResult<void> change_and_persist(const std::function<SchedulerResult<void>()>& change);
  SchedulerResult<void> persist_locked_file();
  std::optional<std::string> register_task(const ScheduledJob& job, bool log_failures, std::string_view during);
  void unregister_task(const std::optional<std::string>& task_id);
  void fire(const std::string& job_id);
  void watch_file();
  std::filesystem::path run_lock_path(std::string_view id) const;
  // The run lock of `id`, when no run anywhere holds it.
  std::optional<base::Fd> try_run_lock(std::string_view id) const;
  bool run_lock_held_elsewhere(std::string_view id) const;

  std::filesystem::path storage_path_;
  std::shared_ptr<session::SessionManager> session_manager_;
  JobRunner runner_;
  std::shared_ptr<JobsTable> jobs_;
  std::mutex running_mu_;
  std::map<std::string, base::CancellationToken, std::less<>> running_tasks_;
  // Held (and only touched) by create and then the watcher thread.
  base::Fd owner_lock_;
  std::atomic<bool> owner_{false};
  // What the file looked like when this process last read or wrote it.
  std::mutex file_state_mu_;
  std::string last_file_stamp_;
  base::CancellationToken stop_;
  std::thread watcher_;
  std::unique_ptr<cron::CronScheduler> cron_;
};

// Reads a recipe for scheduling: a regular file (not a link) of at most
// kMaxRecipeBytes that passes the scheduling check; its text. Failures are
// RecipeLoadError ("Cannot read recipe file: ...", "Invalid YAML recipe", ...).
SchedulerResult<std::string> read_validated_schedule_recipe(const std::filesystem::path& path);
// The same, and each of the recipe's parameters has a value among `values`
// or a default, as a run needs with nobody to ask: RecipeLoadError
// "Missing required parameters: [...]" names the others.
SchedulerResult<std::string> read_validated_schedule_recipe(
    const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& values);

// What a run tells whoever waits for it, besides its outcome.
struct JobRunReports {
  // An extension that could not start; the run goes on without it, as the
  // chat and `nuvex run` do.
  std::function<void(std::string_view name, const base::Error& error)> extension_failed;
};

// One run of `job` in a new scheduled session: the default JobRunner, with
// no reports.
base::Result<std::string> execute_job(const ScheduledJob& job, std::shared_ptr<JobsTable> jobs,
                                      const std::string& job_id, base::CancellationToken token,
                                      std::shared_ptr<session::SessionManager> sessions,
                                      const JobRunReports& reports = {});

}  // namespace nuvex::scheduler
