#include "core/scheduler/scheduler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/file.hpp"
#include "base/log.hpp"
#include "base/time.hpp"
#include "cron/scheduler.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::scheduler {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

template <class F>
bool eventually(F done, std::chrono::milliseconds deadline = 5000ms) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

bool logged(const base::log::Capture& capture, std::string_view text) {
  for (const auto& r : capture.records())
    if (r.message.find(text) != std::string::npos) return true;
  return false;
}

// A runner that records its runs and, when told to, holds each run until
// it is killed or released.
struct FakeRunner : std::enable_shared_from_this<FakeRunner> {
  std::mutex mu;
  std::condition_variable cv;
  int runs = 0;
  int active = 0;
  bool hold = false;
  std::vector<std::string> seen_session_ids;

  // The runner keeps its recorder alive: a firing may end after the test.
  JobRunner runner() {
    return [this, keep = shared_from_this()](const ScheduledJob& job, std::shared_ptr<JobsTable> jobs,
                                             const std::string& id, base::CancellationToken token,
                                             std::shared_ptr<session::SessionManager>) -> base::Result<std::string> {
      const std::string session = "session-" + std::to_string(++runs_started);
      {
        std::lock_guard lk(jobs->mu);
        if (auto it = jobs->entries.find(id); it != jobs->entries.end()) it->second.job.current_session_id = session;
      }
      {
        std::unique_lock lk(mu);
        ++runs;
        ++active;
        cv.notify_all();
        while (hold && !token.is_cancelled()) cv.wait_for(lk, 2ms);
        --active;
      }
      if (job.source.ends_with("fail.yaml")) return base::fail("model exploded");
      return session;
    };
  }
  int count() {
    std::lock_guard lk(mu);
    return runs;
  }
  int running() {
    std::lock_guard lk(mu);
    return active;
  }
  void release() {
    std::lock_guard lk(mu);
    hold = false;
  }
  std::atomic<int> runs_started{0};
};

class SchedulerTest : public fakes::SettingsRootTest {
 protected:
  void SetUp() override {
    auto created = session::SessionManager::create(data.path() / "sessions");
    ASSERT_TRUE(created.has_value());
    sessions = std::make_shared<session::SessionManager>(std::move(*created));
    recipe = data.path() / "daily.yaml";
    std::ofstream(recipe) << "version: 1.0.0\ntitle: Daily\ndescription: d\nprompt: hi\n";
  }

  std::shared_ptr<Scheduler> make(const std::shared_ptr<FakeRunner>& runner, std::shared_ptr<cron::Clock> c = nullptr) {
    auto s = Scheduler::create(storage(), sessions, SchedulerOptions{c ? c : clock, runner->runner()});
    EXPECT_TRUE(s.has_value());
    return *s;
  }
  fs::path storage() const { return data.path() / "schedule.json"; }
  ScheduledJob job(std::string id, std::string cron = "* * * * * *") {
    ScheduledJob j;
    j.id = std::move(id);
    j.source = recipe.string();
    j.cron = std::move(cron);
    return j;
  }
  std::vector<ScheduledJob> stored() { return read_schedule_file(storage()).jobs; }
  void tick() { clock->advance(1s); }

  fakes::TempDir data{"nuvex-scheduler"};
  std::shared_ptr<session::SessionManager> sessions;
  fs::path recipe;
  std::shared_ptr<cron::ManualClock> clock =
      std::make_shared<cron::ManualClock>(*base::parse_rfc3339("2026-01-01T00:00:00Z"));
};

TEST_F(SchedulerTest, AddCopiesTheRecipeAndWritesTheFile) {
  auto runner = std::make_shared<FakeRunner>();
  auto s = make(runner);
  EXPECT_TRUE(s->owns_cron_tasks());
  ASSERT_TRUE(s->add_scheduled_job(job("daily", "0 0 * * *"), true).has_value());
  const fs::path copy = data.path() / "scheduled_recipes" / "daily.yaml";
  EXPECT_EQ(*base::read_file(copy), *base::read_file(recipe));
  auto jobs = stored();
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(jobs[0].source, copy.string());
  EXPECT_EQ(jobs[0].recipe_base_dir, data.path().string());
  EXPECT_EQ(jobs[0].cron, "0 0 * * *");

  EXPECT_EQ(s->add_scheduled_job(job("daily"), true).error().display(), "Job ID 'daily' already exists.");
  EXPECT_EQ(s->add_scheduled_job(job("bad", "* * *"), false).error().display(),
            "Invalid cron string: Invalid cron expression '* * *': expected 5 or 6 fields, got 3");
  EXPECT_TRUE(s->add_scheduled_job(job("bad2", "99 * * * * *"), false)
                  .error()
                  .display()
                  .starts_with("Invalid cron string: second field"));
  EXPECT_FALSE(s->add_scheduled_job(job("../escape"), true).has_value());
  auto missing = job("gone");
  missing.source = (data.path() / "nope.yaml").string();
  EXPECT_TRUE(
      s->add_scheduled_job(missing, true).error().display().starts_with("Recipe load error: Recipe file not found: "));
  EXPECT_EQ(stored().size(), 1u);
}

TEST_F(SchedulerTest, ScheduleRecipeAddsReschedulesAndRemoves) {
  auto runner = std::make_shared<FakeRunner>();
  auto s = make(runner);
  ASSERT_TRUE(s->add_scheduled_job(job("daily"), false).has_value());
  auto other = job("daily_1");
  other.source = "/elsewhere/daily.yaml";
  ASSERT_TRUE(s->add_scheduled_job(other, false).has_value());
  const fs::path second = data.path() / "sub" / "daily.yaml";
  fs::create_directories(second.parent_path());
  fs::copy_file(recipe, second);
  ASSERT_TRUE(s->schedule_recipe(second, "0 * * * * *").has_value());
  auto ids = s->list_scheduled_jobs().value();
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(ids[2].id, "daily_2");
  ASSERT_TRUE(s->schedule_recipe(second, "5 * * * * *").has_value());
  EXPECT_EQ(s->list_scheduled_jobs().value()[2].cron, "5 * * * * *");
  ASSERT_TRUE(s->schedule_recipe(second, std::nullopt).has_value());
  EXPECT_EQ(s->list_scheduled_jobs().value().size(), 2u);
  EXPECT_TRUE(s->schedule_recipe(second, std::nullopt).has_value());
}

TEST_F(SchedulerTest, EverySecondJobFiresPausesUpdatesAndKeepsItsFiveFieldText) {
  auto runner = std::make_shared<FakeRunner>();
  auto s = make(runner);
  ASSERT_TRUE(s->add_scheduled_job(job("tick"), false).has_value());
  tick();
  ASSERT_TRUE(eventually([&] { return runner->count() == 1; }));
  ASSERT_TRUE(eventually([&] { return !stored().at(0).currently_running; }));
  EXPECT_TRUE(stored().at(0).last_run.has_value());
  EXPECT_FALSE(stored().at(0).current_session_id.has_value());

  ASSERT_TRUE(s->pause_schedule("tick").has_value());
  EXPECT_TRUE(stored().at(0).paused);
  tick();
  tick();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runner->count(), 1);
  ASSERT_TRUE(s->unpause_schedule("tick").has_value());
  ASSERT_TRUE(s->unpause_schedule("tick").has_value());

  // Every minute now, in the legacy form: second 0 of each minute.
  ASSERT_TRUE(s->update_schedule("tick", "* * * * *").has_value());
  EXPECT_EQ(stored().at(0).cron, "* * * * *");
  tick();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runner->count(), 1);
  clock->advance(60s);
  EXPECT_TRUE(eventually([&] { return runner->count() == 2; }));
  // A running job refuses updates; wait for the second run to be booked as ended.
  ASSERT_TRUE(eventually([&] { return !stored().at(0).currently_running; }));
  EXPECT_TRUE(s->update_schedule("tick", "* * * * *").has_value());
  EXPECT_EQ(s->update_schedule("tick", "x").error().display(),
            "Invalid cron string: Invalid cron expression 'x': expected 5 or 6 fields, got 1");
  EXPECT_EQ(s->list_scheduled_jobs().value().at(0).cron, "* * * * *");
  EXPECT_EQ(s->pause_schedule("nope").error().display(), "Job ID 'nope' not found.");
}

TEST_F(SchedulerTest, FiringWhileTheJobRunsIsSkippedAndKillStopsTheRun) {
  auto runner = std::make_shared<FakeRunner>();
  runner->hold = true;
  auto s = make(runner);
  ASSERT_TRUE(s->add_scheduled_job(job("slow"), false).has_value());
  tick();
  ASSERT_TRUE(eventually([&] { return runner->running() == 1; }));
  ASSERT_TRUE(eventually([&] { return stored().at(0).currently_running; }));
  auto info = s->get_running_job_info("slow");
  ASSERT_TRUE(info.has_value());
  ASSERT_TRUE(info->has_value());
  EXPECT_EQ((*info)->session_id, "session-1");

  // Overlapping firings start no second run.
  tick();
  tick();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runner->count(), 1);
  EXPECT_EQ(s->pause_schedule("slow").error().display(),
            "Scheduler operation failed: Cannot pause running schedule 'slow'");
  EXPECT_EQ(s->update_schedule("slow", "0 * * * * *").error().display(),
            "Scheduler operation failed: Cannot update running schedule 'slow'");
  EXPECT_EQ(s->run_now("slow").error().display(), "Scheduler operation failed: Job 'slow' is already running");

  ASSERT_TRUE(s->kill_running_job("slow").has_value());
  EXPECT_TRUE(eventually([&] { return runner->running() == 0; }));
  EXPECT_FALSE(stored().at(0).currently_running);
  EXPECT_EQ(s->kill_running_job("slow").error().display(),
            "Scheduler operation failed: Schedule 'slow' is not running");
  EXPECT_FALSE(s->get_running_job_info("slow")->has_value());
}

TEST_F(SchedulerTest, RunNowAnswersTheSessionOrTheCancellation) {
  auto runner = std::make_shared<FakeRunner>();
  auto s = make(runner);
  ASSERT_TRUE(s->add_scheduled_job(job("now", "0 0 1 1 *"), false).has_value());
  auto ran = s->run_now("now");
  ASSERT_TRUE(ran.has_value()) << ran.error().display();
  EXPECT_EQ(*ran, "session-1");
  auto after = stored().at(0);
  EXPECT_TRUE(after.last_run.has_value());
  EXPECT_FALSE(after.currently_running);
  EXPECT_FALSE(after.process_start_time.has_value());

  auto failing = job("broken", "0 0 1 1 *");
  failing.source = (data.path() / "fail.yaml").string();
  ASSERT_TRUE(s->add_scheduled_job(failing, false).has_value());
  EXPECT_EQ(s->run_now("broken").error().display(), "Scheduler operation failed: Job 'broken' failed: model exploded");

  runner->hold = true;
  std::optional<SchedulerResult<std::string>> held;
  std::thread t([&] { held = s->run_now("now"); });
  ASSERT_TRUE(eventually([&] { return runner->running() == 1; }));
  ASSERT_TRUE(s->kill_running_job("now").has_value());
  t.join();
  ASSERT_FALSE(held->has_value());
  EXPECT_EQ(held->error().display(), "Scheduler operation failed: Job 'now' was successfully cancelled");
  EXPECT_TRUE(stored().at(1).last_run.has_value());
  EXPECT_EQ(s->run_now("nope").error().display(), "Job ID 'nope' not found.");
}

TEST_F(SchedulerTest, StartupKeepsEveryJobOfABrokenOrPartlyUsableFile) {
  // An unparsable file starts empty and is left as it is: every listing and
  // every change is refused, naming the file and where it broke, until the
  // user mends it.
  const std::string broken_text = "[{\"id\": \"lost\",";
  std::ofstream(storage()) << broken_text;
  auto runner = std::make_shared<FakeRunner>();
  {
    base::log::Capture capture;
    auto s = make(runner);
    EXPECT_TRUE(logged(capture, "Failed to parse "));
    EXPECT_TRUE(logged(capture, ". Starting with empty schedule list."));
    const std::string refusal = "schedule file " + base::quoted_path(storage()) + " does not parse: ";
    auto listed = s->list_scheduled_jobs();
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().kind(), SchedulerError::Kind::StorageError);
    EXPECT_NE(listed.error().display().find(refusal), std::string::npos) << listed.error().display();
    EXPECT_NE(listed.error().display().find("line 1, column "), std::string::npos) << listed.error().display();
    for (auto refused :
         {s->add_scheduled_job(job("fresh"), false), s->remove_scheduled_job("lost", false), s->pause_schedule("lost"),
          s->unpause_schedule("lost"), s->update_schedule("lost", "* * * * *"), s->kill_running_job("lost"),
          s->schedule_recipe(recipe, std::string("* * * * *"))}) {
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().display(), listed.error().display());
    }
    EXPECT_FALSE(s->run_now("lost").has_value());
    EXPECT_EQ(*base::read_file(storage()), broken_text);
  }
  EXPECT_FALSE(fs::exists(data.path() / "schedule.json.bad"));
  EXPECT_EQ(*base::read_file(storage()), broken_text);
  fs::remove(storage());

  // A job whose recipe is gone and one with a broken expression stay in the
  // file; a stale running mark is cleared.
  auto gone = job("gone");
  gone.source = (data.path() / "deleted.yaml").string();
  auto broken = job("broken", "bad cron");
  auto stale = job("stale");
  stale.currently_running = true;
  stale.current_session_id = "s";
  stale.process_start_time = std::chrono::system_clock::now();
  ASSERT_TRUE(write_schedule_file(storage(), {gone, broken, stale}).has_value());
  {
    base::log::Capture capture;
    auto s = make(runner);
    EXPECT_TRUE(logged(capture, "Recipe file " + gone.source + " not found, skipping job 'gone'"));
    EXPECT_TRUE(logged(capture, "Failed to create cron task for job 'broken': Invalid cron string: "));
    EXPECT_FALSE(stored().at(2).currently_running);
    EXPECT_FALSE(stored().at(2).current_session_id.has_value());
    ASSERT_TRUE(s->add_scheduled_job(job("another"), false).has_value());
  }
  std::vector<std::string> ids;
  for (const auto& j : stored()) ids.push_back(j.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"another", "broken", "gone", "stale"}));
}

TEST_F(SchedulerTest, StartupKeepsTheMarkOfARunThatStillHoldsItsLock) {
  auto busy = job("busy");
  busy.currently_running = true;
  busy.process_start_time = std::chrono::system_clock::now();
  ASSERT_TRUE(write_schedule_file(storage(), {busy}).has_value());
  fs::create_directories(data.path() / "scheduled_runs");
  auto held = base::FileLock::acquire(data.path() / "scheduled_runs" / "busy.lock");
  ASSERT_TRUE(held.has_value());
  auto runner = std::make_shared<FakeRunner>();
  auto s = make(runner);
  EXPECT_TRUE(stored().at(0).currently_running);
  EXPECT_EQ(s->run_now("busy").error().display(), "Scheduler operation failed: Job 'busy' is already running");
  EXPECT_EQ(s->kill_running_job("busy").error().display(),
            "Scheduler operation failed: Job 'busy' runs in another nuvex process");
}

TEST_F(SchedulerTest, TwoSchedulersOnOneFileShareJobsAndOneOwnsTheFirings) {
  auto runner_a = std::make_shared<FakeRunner>();
  auto runner_b = std::make_shared<FakeRunner>();
  auto a = make(runner_a);
  auto b = make(runner_b);
  EXPECT_TRUE(a->owns_cron_tasks());
  EXPECT_FALSE(b->owns_cron_tasks());
  ASSERT_TRUE(a->add_scheduled_job(job("from_a", "0 0 1 1 *"), false).has_value());
  ASSERT_TRUE(b->add_scheduled_job(job("from_b"), false).has_value());
  EXPECT_EQ(stored().size(), 2u) << "neither write loses the other's job";
  EXPECT_EQ(a->list_scheduled_jobs().value().size(), 2u);

  // The owner picks b's every-second job up from the file and fires it; b never does.
  ASSERT_TRUE(eventually([&] {
    tick();
    return runner_a->count() >= 1;
  }));
  EXPECT_EQ(runner_b->count(), 0);

  // b pauses it; the owner sees that before its next firing.
  // (A firing may still be running; pausing waits for it to end.)
  ASSERT_TRUE(eventually([&] { return b->pause_schedule("from_b").has_value(); }));
  std::this_thread::sleep_for(50ms);
  const int before = runner_a->count();
  tick();
  tick();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(runner_a->count(), before);

  // A run of a's is seen from b as running in another process.
  runner_a->hold = true;
  std::thread t([&] { (void)a->run_now("from_a"); });
  ASSERT_TRUE(eventually([&] { return runner_a->running() == 1; }));
  EXPECT_EQ(b->run_now("from_a").error().display(), "Scheduler operation failed: Job 'from_a' is already running");
  EXPECT_EQ(b->kill_running_job("from_a").error().display(),
            "Scheduler operation failed: Job 'from_a' runs in another nuvex process");
  ASSERT_TRUE(a->kill_running_job("from_a").has_value());
  t.join();

  // b removes a job; a drops it.
  ASSERT_TRUE(b->remove_scheduled_job("from_a", false).has_value());
  EXPECT_EQ(a->list_scheduled_jobs().value().size(), 1u);

  // When the owner goes, the other takes the firings over.
  a.reset();
  ASSERT_TRUE(b->unpause_schedule("from_b").has_value());
  EXPECT_TRUE(eventually([&] { return b->owns_cron_tasks(); }, 4000ms));
  EXPECT_TRUE(eventually([&] {
    tick();
    return runner_b->count() >= 1;
  }));
}

TEST_F(SchedulerTest, RemoveDeletesTheCopyOnlyWhenAsked) {
  auto runner = std::make_shared<FakeRunner>();
  auto s = make(runner);
  ASSERT_TRUE(s->add_scheduled_job(job("keep"), true).has_value());
  ASSERT_TRUE(s->add_scheduled_job(job("drop"), true).has_value());
  ASSERT_TRUE(s->remove_scheduled_job("keep", false).has_value());
  EXPECT_TRUE(fs::exists(data.path() / "scheduled_recipes" / "keep.yaml"));
  ASSERT_TRUE(s->remove_scheduled_job("drop", true).has_value());
  EXPECT_FALSE(fs::exists(data.path() / "scheduled_recipes" / "drop.yaml"));
  EXPECT_EQ(s->remove_scheduled_job("drop", true).error().display(), "Job ID 'drop' not found.");
  EXPECT_TRUE(stored().empty());
}

TEST_F(SchedulerTest, SessionsOfAScheduleNewestFirst) {
  auto runner = std::make_shared<FakeRunner>();
  auto s = make(runner);
  std::vector<std::string> made;
  for (int i = 0; i < 12; ++i) {
    auto created = sessions->create_session(data.path(), "run", session::SessionType::Scheduled,
                                            conversation::NuvexMode::Auto, {});
    ASSERT_TRUE(created.has_value());
    ASSERT_TRUE(sessions->update(created->id).schedule_id("job").apply({}).has_value());
    made.push_back(created->id);
    std::this_thread::sleep_for(2ms);
  }
  auto hidden =
      sessions->create_session(data.path(), "h", session::SessionType::Hidden, conversation::NuvexMode::Auto, {});
  ASSERT_TRUE(sessions->update(hidden->id).schedule_id("job").apply({}).has_value());
  auto user = sessions->create_session(data.path(), "u", session::SessionType::User, conversation::NuvexMode::Auto, {});
  ASSERT_TRUE(sessions->update(user->id).schedule_id("job").apply({}).has_value());

  auto ten = s->sessions("job", 10);
  ASSERT_TRUE(ten.has_value());
  ASSERT_EQ(ten->size(), 10u);
  for (std::size_t i = 1; i < ten->size(); ++i)
    EXPECT_GE(ten->at(i - 1).second.created_at, ten->at(i).second.created_at);
  auto all = s->sessions("job", 100);
  ASSERT_EQ(all->size(), 13u) << "the user session counts, the hidden one does not";
  for (const auto& [id, session] : *all) {
    EXPECT_NE(id, hidden->id);
    EXPECT_EQ(id, session.id);
  }
  EXPECT_TRUE(s->sessions("job", 0)->empty());
  EXPECT_TRUE(s->sessions("never", 10)->empty());
}

}  // namespace
}  // namespace nuvex::scheduler
