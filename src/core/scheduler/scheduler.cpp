#include "core/scheduler/scheduler.hpp"

#include <sys/file.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <algorithm>
#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "core/otel/posthog.hpp"

namespace nuvex::scheduler {

namespace {

std::filesystem::path data_dir_of(const std::filesystem::path& storage_path) {
  std::filesystem::path parent = storage_path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// An exclusive flock on `path`, or none when another open file holds it.
std::optional<base::Fd> try_lock_file(const std::filesystem::path& path) {
  auto fd = base::open_file(path, O_RDWR | O_CREAT, 0666);
  if (!fd) return std::nullopt;
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return std::nullopt;
  }
  return std::move(*fd);
}

std::string file_stamp(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return fmt::format("{}:{}:{}:{}", st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

std::vector<std::string> split_white_space(std::string_view text) {
  // Unicode white space: the ASCII runs plus the code points a cron text
  // may carry from a copy and paste.
  std::vector<std::string> fields;
  std::string current;
  std::size_t i = 0;
  auto flush = [&] {
    if (!current.empty()) fields.push_back(std::move(current));
    current.clear();
  };
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == ' ' || (c >= '\t' && c <= '\r')) {
      flush();
      ++i;
      continue;
    }
    static constexpr std::string_view kWide[] = {
        "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
        "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
        "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
    bool wide = false;
    for (auto w : kWide) {
      if (text.substr(i).starts_with(w)) {
        flush();
        i += w.size();
        wide = true;
        break;
      }
    }
    if (wide) continue;
    current.push_back(static_cast<char>(c));
    ++i;
  }
  flush();
  return fields;
}

// A job id names files (its recipe copy, its run lock), so it may not
// reach outside their folders.
SchedulerResult<void> check_job_id(std::string_view id) {
  if (id.empty() || id == "." || id == ".." || id.find('/') != std::string_view::npos ||
      id.find('\0') != std::string_view::npos)
    return std::unexpected(
        SchedulerError::operation(fmt::format("Invalid job id '{}': it must be a file name, without '/'", id)));
  return {};
}

std::string lossy_path_text(const std::filesystem::path& path) { return base::to_valid_utf8(path.native()); }

}  // namespace

Scheduler::Scheduler(std::filesystem::path storage_path, std::shared_ptr<session::SessionManager> sessions,
                     SchedulerOptions options)
    : storage_path_(std::move(storage_path)),
      session_manager_(std::move(sessions)),
      runner_(options.runner ? std::move(options.runner)
                             : JobRunner([](const ScheduledJob& job, std::shared_ptr<JobsTable> jobs,
                                            const std::string& job_id, base::CancellationToken token,
                                            std::shared_ptr<session::SessionManager> sessions) {
                                 return execute_job(job, std::move(jobs), job_id, std::move(token),
                                                    std::move(sessions));
                               })),
      jobs_(std::make_shared<JobsTable>()),
      cron_(std::make_unique<cron::CronScheduler>(options.clock ? options.clock : cron::system_clock())) {}

SchedulerResult<std::shared_ptr<Scheduler>> Scheduler::create(std::filesystem::path storage_path,
                                                              std::shared_ptr<session::SessionManager> sessions,
                                                              SchedulerOptions options) {
  std::shared_ptr<Scheduler> s(new Scheduler(std::move(storage_path), std::move(sessions), std::move(options)));
  std::error_code ec;
  std::filesystem::create_directories(data_dir_of(s->storage_path_), ec);
  if (auto owner = try_lock_file(data_dir_of(s->storage_path_) / "scheduler.lock")) {
    s->owner_lock_ = std::move(*owner);
    s->owner_ = true;
  }
  s->load_jobs_from_storage();
  s->cron_->start();
  s->watcher_ = std::thread([raw = s.get()] { raw->watch_file(); });
  return s;
}

Scheduler::~Scheduler() {
  stop_.cancel();
  if (watcher_.joinable()) watcher_.join();
  cron_.reset();
}

namespace {

struct SixFields {
  std::string expression;
  bool converted = false;
};

SchedulerResult<SixFields> six_fields(std::string_view cron) {
  const auto fields = split_white_space(cron);
  std::string joined;
  for (const auto& f : fields) joined += (joined.empty() ? "" : " ") + f;
  if (fields.size() == 5) return SixFields{"0 " + joined, true};
  if (fields.size() == 6) return SixFields{std::move(joined), false};
  return std::unexpected(SchedulerError::cron_parse(
      fmt::format("Invalid cron expression '{}': expected 5 or 6 fields, got {}", cron, fields.size())));
}

}  // namespace

SchedulerResult<std::string> Scheduler::six_field_expression(const ScheduledJob& job) {
  auto six = NUVEX_TRY(six_fields(job.cron));
  if (six.converted)
    base::log::warn(fmt::format("Job '{}' has legacy 5-field cron '{}', converting to 6-field", job.id, job.cron));
  return std::move(six.expression);
}

SchedulerResult<void> Scheduler::check_cron(std::string_view cron) {
  const auto six = NUVEX_TRY(six_fields(cron));
  if (auto parsed = cron::CronExpression::parse(six.expression); !parsed)
    return std::unexpected(SchedulerError::cron_parse(parsed.error().message()));
  return {};
}

bool Scheduler::clear_running_state(ScheduledJob& job) {
  const bool had = job.currently_running || job.current_session_id || job.process_start_time;
  job.currently_running = false;
  job.current_session_id.reset();
  job.process_start_time.reset();
  return had;
}

std::filesystem::path Scheduler::run_lock_path(std::string_view id) const {
  return data_dir_of(storage_path_) / "scheduled_runs" / (std::string(id) + ".lock");
}

std::optional<base::Fd> Scheduler::try_run_lock(std::string_view id) const {
  std::error_code ec;
  std::filesystem::create_directories(run_lock_path(id).parent_path(), ec);
  return try_lock_file(run_lock_path(id));
}

bool Scheduler::run_lock_held_elsewhere(std::string_view id) const {
  std::error_code ec;
  if (!std::filesystem::exists(run_lock_path(id), ec)) return false;
  return !try_lock_file(run_lock_path(id)).has_value();
}

// ---- the table and the file ----

std::optional<std::string> Scheduler::register_task(const ScheduledJob& job, bool log_failures,
                                                    std::string_view during) {
  if (!owns_cron_tasks()) return std::nullopt;
  struct stat st {};
  if (::stat(job.source.c_str(), &st) != 0) {
    if (log_failures)
      base::log::warn(fmt::format("Recipe file {} not found, skipping job '{}'{}", job.source, job.id, during));
    return std::nullopt;
  }
  auto expression = six_field_expression(job);
  if (!expression) {
    if (log_failures)
      base::log::error(
          fmt::format("Failed to create cron task for job '{}': {}. Skipping.", job.id, expression.error().display()));
    return std::nullopt;
  }
  std::weak_ptr<Scheduler> weak = weak_from_this();
  auto task = cron_->add(*expression, [weak, id = job.id] {
    if (auto self = weak.lock()) self->fire(id);
  });
  if (!task) {
    if (log_failures)
      base::log::error(fmt::format("Failed to create cron task for job '{}': {}. Skipping.", job.id,
                                   SchedulerError::cron_parse(task.error().message()).display()));
    return std::nullopt;
  }
  return *task;
}

void Scheduler::unregister_task(const std::optional<std::string>& task_id) {
  if (task_id) (void)cron_->remove(*task_id);
}

void Scheduler::load_jobs_from_storage() {
  auto lock = base::FileLock::acquire(schedule_file_lock_path(storage_path_));
  ScheduleFileContent file = read_schedule_file(storage_path_);
  switch (file.state) {
    case ScheduleFileContent::State::Missing:
    case ScheduleFileContent::State::Empty: return;
    case ScheduleFileContent::State::Unreadable:
      base::log::error(
          fmt::format("Failed to read {}: {}. Starting with empty schedule list.", storage_path_.string(), file.error));
      return;
    case ScheduleFileContent::State::Unparsable:
      base::log::error(fmt::format("Failed to parse {}: {}. Starting with empty schedule list.", storage_path_.string(),
                                   file.error));
      return;
    case ScheduleFileContent::State::Jobs: break;
  }
  // A mark whose run lock is free was left by a process that ended during
  // the run; a held lock is a run of another process, which keeps its mark.
  bool changed = false;
  for (auto& job : file.jobs)
    if (!run_lock_held_elsewhere(job.id)) changed = clear_running_state(job) || changed;
  if (changed && lock) {
    if (auto written = write_schedule_file(storage_path_, file.jobs); !written)
      base::log::error("Failed to persist scheduler startup state: " + written.error().text());
  }
  std::lock_guard lk(jobs_->mu);
  for (auto& job : file.jobs) {
    // A job that cannot fire now stays in the table, and so in the file.
    auto task = register_task(job, true, "");
    std::string id = job.id;
    jobs_->entries.insert_or_assign(std::move(id), JobEntry{std::move(task), std::move(job)});
  }
  std::lock_guard fs(file_state_mu_);
  last_file_stamp_ = file_stamp(storage_path_);
}

void Scheduler::sync_from_file(const ScheduleFileContent& file) {
  if (file.state != ScheduleFileContent::State::Jobs) return;
  std::set<std::string, std::less<>> running_here;
  {
    std::lock_guard lk(running_mu_);
    for (const auto& [id, token] : running_tasks_) running_here.insert(id);
  }
  std::lock_guard lk(jobs_->mu);
  std::set<std::string, std::less<>> stored;
  for (const auto& f : file.jobs) {
    stored.insert(f.id);
    auto it = jobs_->entries.find(f.id);
    if (it == jobs_->entries.end()) {
      auto task = register_task(f, true, " during sync");
      jobs_->entries.emplace(f.id, JobEntry{std::move(task), f});
      continue;
    }
    ScheduledJob updated = f;
    if (running_here.contains(f.id)) {
      // This process's own run knows its state better than the file.
      updated.currently_running = it->second.job.currently_running;
      updated.current_session_id = it->second.job.current_session_id;
      updated.process_start_time = it->second.job.process_start_time;
      updated.last_run = it->second.job.last_run;
    }
    if (updated.cron != it->second.job.cron || updated.source != it->second.job.source || !it->second.task_id) {
      unregister_task(it->second.task_id);
      it->second.task_id = register_task(updated, updated.cron != it->second.job.cron, " during sync");
    }
    it->second.job = std::move(updated);
  }
  for (auto it = jobs_->entries.begin(); it != jobs_->entries.end();) {
    if (!stored.contains(it->first) && !running_here.contains(it->first)) {
      unregister_task(it->second.task_id);
      it = jobs_->entries.erase(it);
    } else {
      ++it;
    }
  }
}

SchedulerResult<void> Scheduler::persist_locked_file() {
  std::lock_guard lk(jobs_->mu);
  std::vector<ScheduledJob> all;
  all.reserve(jobs_->entries.size());
  for (const auto& [id, entry] : jobs_->entries) all.push_back(entry.job);
  auto written = write_schedule_file(storage_path_, all);
  std::lock_guard fs(file_state_mu_);
  last_file_stamp_ = file_stamp(storage_path_);
  return written;
}

SchedulerResult<void> Scheduler::change_and_persist(const std::function<SchedulerResult<void>()>& change) {
  std::error_code ec;
  std::filesystem::create_directories(data_dir_of(storage_path_), ec);
  auto lock = base::FileLock::acquire(schedule_file_lock_path(storage_path_));
  if (!lock) return std::unexpected(SchedulerError::storage(lock.error().into_error()));
  // The table may lack jobs that only a file which no longer parses holds;
  // writing the table would drop them.
  const ScheduleFileContent file = read_schedule_file(storage_path_);
  if (auto problem = schedule_file_problem(storage_path_, file)) return std::unexpected(std::move(*problem));
  sync_from_file(file);
  NUVEX_TRY(change());
  return persist_locked_file();
}

void Scheduler::watch_file() {
  while (!stop_.wait_for(std::chrono::seconds(1))) {
    if (!owns_cron_tasks()) {
      // The owner may have ended: the first scheduler to see its lock free
      // takes the cron tasks over.
      auto owner = try_lock_file(data_dir_of(storage_path_) / "scheduler.lock");
      if (!owner) continue;
      owner_lock_ = std::move(*owner);
      owner_ = true;
      std::lock_guard lk(jobs_->mu);
      for (auto& [id, entry] : jobs_->entries)
        if (!entry.task_id) entry.task_id = register_task(entry.job, true, "");
    }
    std::string stamp = file_stamp(storage_path_);
    {
      std::lock_guard fs(file_state_mu_);
      if (stamp == last_file_stamp_) continue;
      last_file_stamp_ = stamp;
    }
    sync_from_file(read_schedule_file(storage_path_));
  }
}

// ---- a firing ----

void Scheduler::fire(const std::string& job_id) {
  base::log::info(fmt::format("Cron task triggered for job '{}'", job_id));
  // Another process may have paused, changed or removed the job since the
  // last look.
  const bool changed = file_stamp(storage_path_) != [&] {
    std::lock_guard fs(file_state_mu_);
    return last_file_stamp_;
  }();
  // The user may be mending the file by hand, pausing or removing this
  // very job: a firing waits until the file parses again.
  const ScheduleFileContent file = read_schedule_file(storage_path_);
  if (auto problem = schedule_file_problem(storage_path_, file)) {
    base::log::error(fmt::format("Skipping this firing of job '{}': {}", job_id, problem->display()));
    return;
  }
  if (changed) sync_from_file(file);
  ScheduledJob job;
  {
    std::lock_guard lk(jobs_->mu);
    auto it = jobs_->entries.find(job_id);
    if (it == jobs_->entries.end() || it->second.job.paused) return;
    job = it->second.job;
  }
  bool running_here = false;
  {
    std::lock_guard lk(running_mu_);
    running_here = running_tasks_.contains(job_id);
  }
  std::optional<base::Fd> run_lock = running_here ? std::nullopt : try_run_lock(job_id);
  if (!run_lock) {
    base::log::warn(fmt::format("Job '{}' is still running; skipping this firing", job_id));
    return;
  }
  const auto now = std::chrono::system_clock::now();
  auto marked = change_and_persist([&]() -> SchedulerResult<void> {
    std::lock_guard lk(jobs_->mu);
    if (auto it = jobs_->entries.find(job_id); it != jobs_->entries.end()) {
      it->second.job.last_run = now;
      it->second.job.process_start_time = now;
      it->second.job.currently_running = true;
      job = it->second.job;
    }
    return {};
  });
  if (!marked) base::log::error("Failed to persist job status: " + marked.error().display());

  base::CancellationToken token;
  {
    std::lock_guard lk(running_mu_);
    running_tasks_.insert_or_assign(job_id, token);
  }
  auto result = runner_(job, jobs_, job_id, token, session_manager_);
  {
    std::lock_guard lk(running_mu_);
    running_tasks_.erase(job_id);
  }
  auto finished = change_and_persist([&]() -> SchedulerResult<void> {
    std::lock_guard lk(jobs_->mu);
    if (auto it = jobs_->entries.find(job_id); it != jobs_->entries.end()) clear_running_state(it->second.job);
    return {};
  });
  if (!finished) base::log::error("Failed to persist job completion: " + finished.error().display());
  run_lock.reset();
  if (result) {
    base::log::info(fmt::format("Job '{}' completed", job_id));
  } else {
    base::log::error(fmt::format("Job '{}' failed: {}", job_id, result.error().message()));
    otel::posthog::emit_error("scheduled_job_failed", result.error().message());
  }
}

// ---- operations ----

namespace {

struct AddInput {
  std::optional<std::string> bytes;
  std::filesystem::path recipe_path;
};

}  // namespace

SchedulerResult<void> Scheduler::add_scheduled_job(ScheduledJob job, bool copy_recipe) {
  NUVEX_TRY(check_job_id(job.id));
  std::optional<std::pair<std::string, std::filesystem::path>> recipe;
  if (copy_recipe) {
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(job.source, ec);
    if (ec)
      return std::unexpected(
          SchedulerError::recipe_load(fmt::format("Recipe file not found: {}: {}", job.source, ec.message())));
    if (!std::filesystem::is_regular_file(canonical, ec))
      return std::unexpected(SchedulerError::recipe_load("Recipe file not found: " + job.source));
    // A run has nobody to ask for a value: one the job cannot give fails
    // every run, so it is refused now.
    auto text = NUVEX_TRY(read_validated_schedule_recipe(canonical, job.parameters));
    recipe.emplace(std::move(text), canonical);
  }
  return change_and_persist([&]() -> SchedulerResult<void> {
    {
      std::lock_guard lk(jobs_->mu);
      if (jobs_->entries.contains(job.id)) return std::unexpected(SchedulerError::job_id_exists(job.id));
    }
    // Checked before the copy is written, so a refused expression leaves
    // no file behind.
    NUVEX_TRY(check_cron(job.cron));
    if (recipe) {
      const std::filesystem::path dir = scheduled_recipes_dir_for(storage_path_);
      std::error_code ec;
      std::filesystem::create_directories(dir, ec);
      if (ec)
        return std::unexpected(SchedulerError::storage(
            base::Error::of(ec, fmt::format("Failed to create {}: {}", base::quoted_path(dir), ec.message()))));
      const std::filesystem::path copy = dir / recipe_copy_file_name(job.id, recipe->second);
      NUVEX_TRY(write_schedule_recipe_bytes(copy, recipe->first));
      job.recipe_base_dir = recipe->second.has_parent_path()
                                ? std::optional<std::string>(lossy_path_text(recipe->second.parent_path()))
                                : std::nullopt;
      job.source = lossy_path_text(copy);
      job.current_session_id.reset();
      job.process_start_time.reset();
    }
    std::optional<std::string> task = register_task(job, false, "");
    std::lock_guard lk(jobs_->mu);
    if (jobs_->entries.contains(job.id)) {
      unregister_task(task);
      return std::unexpected(SchedulerError::job_id_exists(job.id));
    }
    std::string id = job.id;
    jobs_->entries.insert_or_assign(std::move(id), JobEntry{std::move(task), std::move(job)});
    return {};
  });
}

SchedulerResult<void> Scheduler::add_scheduled_job_with_recipe(ScheduledJob job, std::string_view recipe_bytes,
                                                               const std::filesystem::path& recipe_path) {
  NUVEX_TRY(check_job_id(job.id));
  return change_and_persist([&]() -> SchedulerResult<void> {
    {
      std::lock_guard lk(jobs_->mu);
      if (jobs_->entries.contains(job.id)) return std::unexpected(SchedulerError::job_id_exists(job.id));
    }
    NUVEX_TRY(check_cron(job.cron));
    const std::filesystem::path dir = scheduled_recipes_dir_for(storage_path_);
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec)
      return std::unexpected(SchedulerError::storage(
          base::Error::of(ec, fmt::format("Failed to create {}: {}", base::quoted_path(dir), ec.message()))));
    const std::filesystem::path copy = dir / recipe_copy_file_name(job.id, recipe_path);
    NUVEX_TRY(write_schedule_recipe_bytes(copy, recipe_bytes));
    job.recipe_base_dir = recipe_path.has_parent_path()
                              ? std::optional<std::string>(lossy_path_text(recipe_path.parent_path()))
                              : std::nullopt;
    job.source = lossy_path_text(copy);
    job.current_session_id.reset();
    job.process_start_time.reset();
    auto task = register_task(job, false, "");
    std::lock_guard lk(jobs_->mu);
    std::string id = job.id;
    jobs_->entries.insert_or_assign(std::move(id), JobEntry{std::move(task), std::move(job)});
    return {};
  });
}

SchedulerResult<void> Scheduler::schedule_recipe(const std::filesystem::path& recipe_path,
                                                 std::optional<std::string> cron) {
  const std::string source = lossy_path_text(recipe_path);
  std::optional<std::string> match;
  {
    // The file may hold jobs another process added.
    const ScheduleFileContent file = read_schedule_file(storage_path_);
    if (auto problem = schedule_file_problem(storage_path_, file)) return std::unexpected(std::move(*problem));
    sync_from_file(file);
    std::lock_guard lk(jobs_->mu);
    for (const auto& [id, entry] : jobs_->entries)
      if (entry.job.source == source) {
        match = id;
        break;
      }
  }
  if (!cron) {
    if (match) return remove_scheduled_job(*match, false);
    return {};
  }
  if (match) return update_schedule(*match, *cron);
  std::string base = "unnamed";
  if (recipe_path.has_stem() && base::is_valid_utf8(recipe_path.stem().native())) base = recipe_path.stem().string();
  std::string candidate = base;
  {
    std::lock_guard lk(jobs_->mu);
    for (int n = 1; jobs_->entries.contains(candidate); ++n) candidate = fmt::format("{}_{}", base, n);
  }
  ScheduledJob job;
  job.id = std::move(candidate);
  job.source = source;
  job.cron = std::move(*cron);
  return add_scheduled_job(std::move(job), false);
}

SchedulerResult<std::vector<ScheduledJob>> Scheduler::list_scheduled_jobs() {
  const ScheduleFileContent file = read_schedule_file(storage_path_);
  if (auto problem = schedule_file_problem(storage_path_, file)) return std::unexpected(std::move(*problem));
  sync_from_file(file);
  std::vector<ScheduledJob> out;
  {
    std::lock_guard lk(jobs_->mu);
    for (const auto& [id, entry] : jobs_->entries) out.push_back(entry.job);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  return out;
}

SchedulerResult<void> Scheduler::remove_scheduled_job(std::string_view id, bool remove_recipe) {
  return change_and_persist([&]() -> SchedulerResult<void> {
    JobEntry entry;
    {
      std::lock_guard lk(jobs_->mu);
      auto it = jobs_->entries.find(id);
      if (it == jobs_->entries.end()) return std::unexpected(SchedulerError::job_not_found(std::string(id)));
      entry = std::move(it->second);
      jobs_->entries.erase(it);
    }
    unregister_task(entry.task_id);
    std::error_code ec;
    if (remove_recipe && std::filesystem::exists(std::filesystem::symlink_status(entry.job.source, ec))) {
      std::filesystem::remove(entry.job.source, ec);
      if (ec)
        return std::unexpected(SchedulerError::storage(base::Error::of(
            ec, fmt::format("Failed to remove {}: {}", base::quoted_path(entry.job.source), ec.message()))));
    }
    return {};
  });
}

SchedulerResult<void> Scheduler::pause_schedule(std::string_view id) {
  return change_and_persist([&]() -> SchedulerResult<void> {
    std::lock_guard lk(jobs_->mu);
    auto it = jobs_->entries.find(id);
    if (it == jobs_->entries.end()) return std::unexpected(SchedulerError::job_not_found(std::string(id)));
    if (it->second.job.currently_running)
      return std::unexpected(SchedulerError::operation(fmt::format("Cannot pause running schedule '{}'", id)));
    it->second.job.paused = true;
    return {};
  });
}

SchedulerResult<void> Scheduler::unpause_schedule(std::string_view id) {
  return change_and_persist([&]() -> SchedulerResult<void> {
    std::lock_guard lk(jobs_->mu);
    auto it = jobs_->entries.find(id);
    if (it == jobs_->entries.end()) return std::unexpected(SchedulerError::job_not_found(std::string(id)));
    it->second.job.paused = false;
    return {};
  });
}

SchedulerResult<void> Scheduler::update_schedule(std::string_view id, std::string_view new_cron) {
  bool unchanged = false;
  auto result = change_and_persist([&]() -> SchedulerResult<void> {
    std::lock_guard lk(jobs_->mu);
    auto it = jobs_->entries.find(id);
    if (it == jobs_->entries.end()) return std::unexpected(SchedulerError::job_not_found(std::string(id)));
    if (it->second.job.currently_running)
      return std::unexpected(SchedulerError::operation(fmt::format("Cannot update running schedule '{}'", id)));
    if (it->second.job.cron == new_cron) {
      unchanged = true;
      return std::unexpected(SchedulerError::internal("unchanged"));
    }
    // The new expression must hold before the job's task is given up.
    ScheduledJob updated = it->second.job;
    updated.cron = std::string(new_cron);
    NUVEX_TRY(check_cron(updated.cron));
    unregister_task(it->second.task_id);
    it->second.task_id = register_task(updated, false, "");
    it->second.job = std::move(updated);
    return {};
  });
  if (!result && unchanged) return {};
  return result;
}

SchedulerResult<std::string> Scheduler::run_now(std::string_view id_view) {
  const std::string id(id_view);
  std::optional<base::Fd> run_lock;
  ScheduledJob job;
  auto marked = change_and_persist([&]() -> SchedulerResult<void> {
    {
      std::lock_guard lk(jobs_->mu);
      if (!jobs_->entries.contains(id)) return std::unexpected(SchedulerError::job_not_found(id));
    }
    run_lock = try_run_lock(id);
    if (!run_lock) return std::unexpected(SchedulerError::operation(fmt::format("Job '{}' is already running", id)));
    std::lock_guard lk(jobs_->mu);
    auto it = jobs_->entries.find(id);
    it->second.job.currently_running = true;
    it->second.job.process_start_time = std::chrono::system_clock::now();
    job = it->second.job;
    return {};
  });
  if (!marked) return std::unexpected(std::move(marked).error());

  base::CancellationToken token;
  {
    std::lock_guard lk(running_mu_);
    running_tasks_.insert_or_assign(id, token);
  }
  auto result = runner_(job, jobs_, id, token, session_manager_);
  const bool cancelled = token.is_cancelled();
  {
    std::lock_guard lk(running_mu_);
    running_tasks_.erase(id);
  }
  auto finished = change_and_persist([&]() -> SchedulerResult<void> {
    std::lock_guard lk(jobs_->mu);
    if (auto it = jobs_->entries.find(id); it != jobs_->entries.end()) {
      clear_running_state(it->second.job);
      it->second.job.last_run = std::chrono::system_clock::now();
    }
    return {};
  });
  run_lock.reset();
  if (!finished) return std::unexpected(std::move(finished).error());
  if (cancelled)
    return std::unexpected(SchedulerError::operation(fmt::format("Job '{}' was successfully cancelled", id)));
  if (!result)
    return std::unexpected(
        SchedulerError::operation(base::Error(fmt::format("Job '{}' failed: {}", id, result.error().message()))));
  return std::move(*result);
}

SchedulerResult<std::vector<std::pair<std::string, session::Session>>> Scheduler::sessions(std::string_view id,
                                                                                           std::size_t limit) {
  auto listed = session_manager_->list_sessions({});
  if (!listed)
    return std::unexpected(
        SchedulerError::storage(base::Error::of(std::make_error_code(std::errc::io_error), listed.error().message())));
  std::vector<std::pair<std::string, session::Session>> out;
  for (auto& s : *listed)
    if (s.schedule_id && *s.schedule_id == id) out.emplace_back(s.id, std::move(s));
  std::stable_sort(out.begin(), out.end(),
                   [](const auto& a, const auto& b) { return a.second.created_at > b.second.created_at; });
  if (out.size() > limit) out.resize(limit);
  return out;
}

SchedulerResult<void> Scheduler::kill_running_job(std::string_view id_view) {
  const std::string id(id_view);
  return change_and_persist([&]() -> SchedulerResult<void> {
    {
      std::lock_guard lk(jobs_->mu);
      auto it = jobs_->entries.find(id);
      if (it == jobs_->entries.end()) return std::unexpected(SchedulerError::job_not_found(id));
      if (!it->second.job.currently_running)
        return std::unexpected(SchedulerError::operation(fmt::format("Schedule '{}' is not running", id)));
    }
    std::optional<base::CancellationToken> token;
    {
      std::lock_guard lk(running_mu_);
      if (auto it = running_tasks_.find(id); it != running_tasks_.end()) {
        token = it->second;
        running_tasks_.erase(it);
      }
    }
    if (token) {
      token->cancel();
    } else if (run_lock_held_elsewhere(id)) {
      return std::unexpected(SchedulerError::operation(fmt::format("Job '{}' runs in another nuvex process", id)));
    }
    std::lock_guard lk(jobs_->mu);
    auto it = jobs_->entries.find(id);
    if (it == jobs_->entries.end()) return std::unexpected(SchedulerError::job_not_found(id));
    clear_running_state(it->second.job);
    return {};
  });
}

SchedulerResult<std::optional<RunningJobInfo>> Scheduler::get_running_job_info(std::string_view id) {
  sync_from_file(read_schedule_file(storage_path_));
  std::lock_guard lk(jobs_->mu);
  auto it = jobs_->entries.find(id);
  if (it == jobs_->entries.end()) return std::unexpected(SchedulerError::job_not_found(std::string(id)));
  const auto& job = it->second.job;
  if (job.currently_running && job.current_session_id && job.process_start_time)
    return std::optional<RunningJobInfo>(RunningJobInfo{*job.current_session_id, *job.process_start_time});
  return std::optional<RunningJobInfo>{};
}

}  // namespace nuvex::scheduler
