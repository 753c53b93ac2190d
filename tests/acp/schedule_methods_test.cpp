// The schedule methods: without a scheduler, over a scripted one for the
// mapping of jobs and errors, and over the real one on a temp schedule file.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acp/agent.hpp"
#include "acp/schedule.hpp"
#include "acp/server_factory.hpp"
#include "acp_sdk/errors.hpp"
#include "base/file.hpp"
#include "base/time.hpp"
#include "core/recipe/manifest.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/session/session_manager.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "store/config/paths.hpp"

namespace nuvex::acp {
namespace {

namespace fs = std::filesystem;
using base::Json;
using jsonrpc::ErrorObject;
using scheduler::ScheduledJob;
using scheduler::SchedulerError;
using scheduler::SchedulerResult;

// Answers every operation with `error` when one is set; records what it was
// handed.
struct ScriptedScheduler : scheduler::SchedulerTrait {
  std::optional<SchedulerError> error;
  std::vector<ScheduledJob> jobs;
  std::optional<ScheduledJob> added;
  std::string added_yaml;
  std::optional<bool> removed_with_recipe;
  int changes = 0;
  std::string session_id = "run-1";

  SchedulerResult<void> fail_or_ok() {
    ++changes;
    if (error) return std::unexpected(*error);
    return {};
  }
  SchedulerResult<void> add_scheduled_job(ScheduledJob, bool) override { return fail_or_ok(); }
  SchedulerResult<void> add_scheduled_job_with_recipe(ScheduledJob job, std::string_view yaml,
                                                      const fs::path&) override {
    added = job;
    added_yaml = std::string(yaml);
    auto outcome = fail_or_ok();
    if (outcome) jobs.push_back(std::move(job));
    return outcome;
  }
  SchedulerResult<void> schedule_recipe(const fs::path&, std::optional<std::string>) override { return fail_or_ok(); }
  SchedulerResult<std::vector<ScheduledJob>> list_scheduled_jobs() override { return jobs; }
  SchedulerResult<void> remove_scheduled_job(std::string_view, bool remove_recipe) override {
    removed_with_recipe = remove_recipe;
    return fail_or_ok();
  }
  SchedulerResult<void> pause_schedule(std::string_view) override { return fail_or_ok(); }
  SchedulerResult<void> unpause_schedule(std::string_view) override { return fail_or_ok(); }
  SchedulerResult<std::string> run_now(std::string_view) override {
    NUVEX_TRY(fail_or_ok());
    return session_id;
  }
  SchedulerResult<std::vector<std::pair<std::string, session::Session>>> sessions(std::string_view,
                                                                                  std::size_t) override {
    NUVEX_TRY(fail_or_ok());
    return std::vector<std::pair<std::string, session::Session>>{};
  }
  SchedulerResult<void> update_schedule(std::string_view, std::string_view) override { return fail_or_ok(); }
  SchedulerResult<void> kill_running_job(std::string_view) override { return fail_or_ok(); }
  SchedulerResult<std::optional<scheduler::RunningJobInfo>> get_running_job_info(std::string_view) override {
    return std::optional<scheduler::RunningJobInfo>();
  }
};

const Json kRecipe = {{"title", "Nightly"}, {"description", "d"}, {"prompt", "Tidy up."}};

class ScheduleMethodsTest : public fakes::SettingsRootTest {
 protected:
  void use(std::shared_ptr<scheduler::SchedulerTrait> scheduler) {
    NuvexAcpAgentParts parts;
    parts.scheduler = std::move(scheduler);
    agent_ = NuvexAcpAgent::create(std::move(parts));
  }

  std::expected<Json, ErrorObject> call(std::string_view method, Json params) {
    return agent_->handle_custom_request(method, std::move(params), acp_sdk::ClientConnection{}, {});
  }
  Json ok(std::string_view method, Json params) {
    auto answer = call(method, params);
    if (!answer) {
      ADD_FAILURE() << method << " " << params.dump() << " failed: " << base::to_compact(to_json(answer.error()));
      return {};
    }
    return *answer;
  }
  ErrorObject fails(std::string_view method, Json params) {
    auto answer = call(method, params);
    if (answer) {
      ADD_FAILURE() << method << " " << params.dump() << " answered " << answer->dump();
      return {};
    }
    return answer.error();
  }

  std::shared_ptr<NuvexAcpAgent> agent_;
};

struct MethodCall {
  std::string_view method;
  Json params;
};

const std::vector<MethodCall>& every_method() {
  static const std::vector<MethodCall> calls = {
      {"_nuvex/unstable/schedules/list", Json::object()},
      {"_nuvex/unstable/schedules/create", Json{{"id", "a"}, {"recipe", kRecipe}, {"cron", "0 * * * *"}}},
      {"_nuvex/unstable/schedules/update", Json{{"scheduleId", "a"}, {"cron", "0 * * * *"}}},
      {"_nuvex/unstable/schedules/delete", Json{{"scheduleId", "a"}}},
      {"_nuvex/unstable/schedules/pause", Json{{"scheduleId", "a"}}},
      {"_nuvex/unstable/schedules/unpause", Json{{"scheduleId", "a"}}},
      {"_nuvex/unstable/schedules/run-now", Json{{"scheduleId", "a"}}},
      {"_nuvex/unstable/schedules/sessions/list", Json{{"scheduleId", "a"}, {"limit", 5}}},
      {"_nuvex/unstable/schedules/running-job/inspect", Json{{"jobId", "a"}}},
      {"_nuvex/unstable/schedules/running-job/kill", Json{{"jobId", "a"}}},
      {"_nuvex/unstable/recipes/schedule", Json{{"id", "a"}, {"cron_schedule", "0 * * * *"}}},
  };
  return calls;
}

TEST_F(ScheduleMethodsTest, WithoutASchedulerEveryMethodIsNotEnabled) {
  use(nullptr);
  for (const MethodCall& c : every_method()) {
    SCOPED_TRACE(std::string(c.method));
    EXPECT_EQ(fails(c.method, c.params), acp_sdk::method_not_found(Json("Scheduled recipe execution is not enabled")));
  }
}

TEST_F(ScheduleMethodsTest, CreateTrimsTheNameAndAnswersTheStoredJob) {
  auto jobs = std::make_shared<ScriptedScheduler>();
  use(jobs);
  const Json created = ok("_nuvex/unstable/schedules/create",
                          Json{{"id", "  nightly run  "}, {"recipe", kRecipe}, {"cron", " 0 3 * * * "}});
  ASSERT_TRUE(jobs->added);
  EXPECT_EQ(jobs->added->id, "nightly run");
  EXPECT_EQ(jobs->added->source, "nightly run.yaml");
  EXPECT_EQ(jobs->added->cron, " 0 3 * * * ");  // as sent
  EXPECT_NE(jobs->added_yaml.find("title: Nightly"), std::string::npos) << jobs->added_yaml;
  EXPECT_EQ(created, (Json{{"job",
                            {{"id", "nightly run"},
                             {"source", "nightly run.yaml"},
                             {"cron", " 0 3 * * * "},
                             {"currentlyRunning", false},
                             {"paused", false}}}}));
}

TEST_F(ScheduleMethodsTest, CreateRefusesBadNamesAndRecipesBeforeTheSchedulerIsTouched) {
  auto jobs = std::make_shared<ScriptedScheduler>();
  use(jobs);
  const ErrorObject bad_name =
      invalid_params_with_data("Schedule name must use only alphanumeric characters, hyphens, underscores, or spaces");
  Json hidden = kRecipe;
  hidden["prompt"] = "tidy \xF3\xA0\x81\x81";
  struct Case {
    Json id;
    Json recipe;
    std::optional<ErrorObject> error;  // none: invalid params, any text
  };
  const std::vector<Case> cases = {
      {"a/b", hidden, bad_name},
      {"", kRecipe, bad_name},
      {"   ", kRecipe, bad_name},
      {"ok", hidden,
       invalid_params_with_data("This recipe contains hidden characters that could be malicious. Please remove them "
                                "before trying to save.")},
      {"ok", Json{{"title", "No text"}, {"description", "d"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id.dump());
    auto answer =
        call("_nuvex/unstable/schedules/create", Json{{"id", c.id}, {"recipe", c.recipe}, {"cron", "0 * * * *"}});
    ASSERT_FALSE(answer) << answer->dump();
    if (c.error) {
      EXPECT_EQ(answer.error(), *c.error);
    } else {
      EXPECT_EQ(answer.error().code, jsonrpc::kInvalidParams);
    }
  }
  EXPECT_EQ(jobs->changes, 0);
}

ErrorObject not_found(std::string id) { return acp_sdk::resource_not_found(Json{{"uri", std::move(id)}}); }

TEST_F(ScheduleMethodsTest, SchedulerErrorsAreAnsweredAsEachMethodMapsThem) {
  auto jobs = std::make_shared<ScriptedScheduler>();
  use(jobs);
  const auto op = [](std::string text) { return SchedulerError::operation(std::move(text)); };
  struct Case {
    std::string_view method;
    Json params;
    SchedulerError error;
    std::expected<Json, ErrorObject> answer;
  };
  const Json create = Json{{"id", "a"}, {"recipe", kRecipe}, {"cron", "x"}};
  const std::vector<Case> cases = {
      {"_nuvex/unstable/schedules/create", create, SchedulerError::job_id_exists("a"),
       std::unexpected(invalid_params_with_data("Job ID already exists: a"))},
      {"_nuvex/unstable/schedules/create", create, SchedulerError::cron_parse("bad field"),
       std::unexpected(invalid_params_with_data("Invalid cron expression: bad field"))},
      {"_nuvex/unstable/schedules/create", create, SchedulerError::persist("disk full"),
       std::unexpected(internal_error_with_data("Error creating schedule: Failed to persist schedules: disk full"))},
      {"_nuvex/unstable/schedules/update", Json{{"scheduleId", "a"}, {"cron", "x"}}, SchedulerError::cron_parse("bad"),
       std::unexpected(invalid_params_with_data("Invalid cron expression: bad"))},
      {"_nuvex/unstable/schedules/update", Json{{"scheduleId", "a"}, {"cron", "x"}},
       op("Cannot update running schedule 'a'"),
       std::unexpected(invalid_params_with_data("Cannot update running schedule 'a'"))},
      {"_nuvex/unstable/schedules/update", Json{{"scheduleId", "a"}, {"cron", "x"}}, SchedulerError::job_not_found("a"),
       std::unexpected(not_found("a"))},
      {"_nuvex/unstable/schedules/pause", Json{{"scheduleId", "a"}}, op("Cannot pause running schedule 'a'"),
       std::unexpected(invalid_params_with_data("Cannot pause running schedule 'a'"))},
      {"_nuvex/unstable/schedules/pause", Json{{"scheduleId", "a"}}, SchedulerError::job_not_found("a"),
       std::unexpected(not_found("a"))},
      {"_nuvex/unstable/schedules/unpause", Json{{"scheduleId", "a"}}, SchedulerError::job_not_found("a"),
       std::unexpected(not_found("a"))},
      {"_nuvex/unstable/schedules/unpause", Json{{"scheduleId", "a"}}, op("busy"),
       std::unexpected(internal_error_with_data("Scheduler operation failed: busy"))},
      {"_nuvex/unstable/schedules/delete", Json{{"scheduleId", "a"}}, SchedulerError::job_not_found("a"),
       std::unexpected(not_found("a"))},
      {"_nuvex/unstable/schedules/running-job/kill", Json{{"jobId", "a"}}, op("Schedule 'a' is not running"),
       std::unexpected(invalid_params_with_data("Schedule 'a' is not running"))},
      {"_nuvex/unstable/schedules/run-now", Json{{"scheduleId", "a"}}, op("Job 'a' is already running"),
       std::unexpected(
           internal_error_with_data("Error running schedule: Scheduler operation failed: Job 'a' is already running"))},
      {"_nuvex/unstable/schedules/run-now", Json{{"scheduleId", "a"}}, op("Job 'a' was successfully cancelled"),
       Json{{"status", "cancelled"}}},
      {"_nuvex/unstable/schedules/run-now", Json{{"scheduleId", "a"}}, SchedulerError::job_not_found("a"),
       std::unexpected(not_found("a"))},
      {"_nuvex/unstable/schedules/sessions/list", Json{{"scheduleId", "a"}, {"limit", 3}},
       SchedulerError::internal("locked"),
       std::unexpected(
           internal_error_with_data("Failed to fetch schedule sessions: Scheduler internal error: locked"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.error.display());
    jobs->error = c.error;
    auto answer = call(c.method, c.params);
    if (c.answer) {
      ASSERT_TRUE(answer) << base::to_compact(to_json(answer.error()));
      EXPECT_EQ(*answer, *c.answer);
    } else {
      ASSERT_FALSE(answer) << answer->dump();
      EXPECT_EQ(answer.error(), c.answer.error());
    }
  }
}

TEST_F(ScheduleMethodsTest, JobsShowTheirTimesAndRunsAsTheClientSeesThem) {
  auto jobs = std::make_shared<ScriptedScheduler>();
  use(jobs);
  const auto started = std::chrono::system_clock::now() - std::chrono::seconds(90);
  ScheduledJob idle;
  idle.id = "idle";
  idle.source = "/r/idle.yaml";
  idle.cron = "0 * * * *";
  idle.last_run = *base::parse_rfc3339("2026-12-01T10:00:00.5Z");
  idle.current_session_id = "left-over";  // not running: not shown by inspect
  ScheduledJob busy = idle;
  busy.id = "busy";
  busy.currently_running = true;
  busy.current_session_id = "s-9";
  busy.process_start_time = started;
  jobs->jobs = {idle, busy};

  const Json listed = ok("_nuvex/unstable/schedules/list", Json::object());
  ASSERT_EQ(listed["jobs"].size(), 2u);
  EXPECT_EQ(listed["jobs"][0].dump(),
            R"({"id":"idle","source":"/r/idle.yaml","cron":"0 * * * *","lastRun":"2026-12-01T10:00:00.500+00:00",)"
            R"("currentlyRunning":false,"paused":false,"currentSessionId":"left-over"})");
  EXPECT_EQ(listed["jobs"][1]["jobStartTime"], base::format_rfc3339_utc_offset(started));

  EXPECT_EQ(ok("_nuvex/unstable/schedules/running-job/inspect", Json{{"jobId", "idle"}}), (Json{{"running", false}}));
  const Json running = ok("_nuvex/unstable/schedules/running-job/inspect", Json{{"jobId", "busy"}});
  EXPECT_EQ(running["sessionId"], "s-9");
  EXPECT_EQ(running["jobStartTime"], base::format_rfc3339_utc_offset(started));
  EXPECT_GE(running["runningDurationSeconds"].get<std::int64_t>(), 90);
  EXPECT_EQ(fails("_nuvex/unstable/schedules/running-job/inspect", Json{{"jobId", "gone"}}), not_found("gone"));

  EXPECT_EQ(ok("_nuvex/unstable/schedules/run-now", Json{{"scheduleId", "idle"}}),
            (Json{{"status", "completed"}, {"sessionId", "run-1"}}));
  EXPECT_EQ(ok("_nuvex/unstable/schedules/running-job/kill", Json{{"jobId", "busy"}}),
            (Json{{"message", "Successfully killed running job 'busy'"}}));
  EXPECT_EQ(ok("_nuvex/unstable/schedules/delete", Json{{"scheduleId", "idle"}}), Json::object());
  EXPECT_EQ(jobs->removed_with_recipe, false);
}

TEST_F(ScheduleMethodsTest, AServerWithSchedulingOnHandsItsSchedulerToEveryConnection) {
  AcpServerFactoryConfig config;
  config.config_dir = config::Paths::config_dir();
  config.enable_scheduler = true;
  AcpServer server(std::move(config));
  auto agent = server.create_agent();
  ASSERT_TRUE(agent) << agent.error().full_message();
  agent_ = *agent;
  EXPECT_EQ(ok("_nuvex/unstable/schedules/list", Json::object()), (Json{{"jobs", Json::array()}}));
  const Json created =
      ok("_nuvex/unstable/schedules/create", Json{{"id", "wired"}, {"recipe", kRecipe}, {"cron", "0 3 * * *"}});
  EXPECT_EQ(created["job"]["id"], "wired");
  EXPECT_TRUE(fs::exists(server.data_dir() / "schedule.json"));
}

class RealSchedulerTest : public ScheduleMethodsTest {
 protected:
  void SetUp() override {
    auto manager = session::SessionManager::create(data_.path());
    ASSERT_TRUE(manager.has_value()) << manager.error().full_message();
    auto made = scheduler::Scheduler::create(data_.path() / "schedule.json",
                                             std::make_shared<session::SessionManager>(std::move(*manager)));
    ASSERT_TRUE(made) << made.error().display();
    scheduler_ = *made;
    use(scheduler_);
  }

  fakes::TempDir data_{"nuvex-schedule-methods"};
  std::shared_ptr<scheduler::Scheduler> scheduler_;
};

TEST_F(RealSchedulerTest, CreatedJobsAreStoredRescheduledAndDeletedWithTheirRecipeKept) {
  const Json created =
      ok("_nuvex/unstable/schedules/create", Json{{"id", " tidy "}, {"recipe", kRecipe}, {"cron", "0 3 * * *"}});
  const std::string source = created["job"]["source"].get<std::string>();
  EXPECT_EQ(created["job"]["id"], "tidy");
  EXPECT_EQ(fs::path(source).filename(), "tidy.yaml");
  EXPECT_TRUE(fs::exists(source));

  EXPECT_EQ(fails("_nuvex/unstable/schedules/create", Json{{"id", "tidy"}, {"recipe", kRecipe}, {"cron", "0 3 * * *"}}),
            invalid_params_with_data("Job ID already exists: tidy"));
  const ErrorObject bad_cron =
      fails("_nuvex/unstable/schedules/update", Json{{"scheduleId", "tidy"}, {"cron", "every day"}});
  EXPECT_EQ(bad_cron.code, jsonrpc::kInvalidParams);
  EXPECT_TRUE(bad_cron.data->get<std::string>().starts_with("Invalid cron expression: ")) << bad_cron.data->dump();

  EXPECT_EQ(ok("_nuvex/unstable/schedules/update", Json{{"scheduleId", "tidy"}, {"cron", "0 4 * * *"}})["job"]["cron"],
            "0 4 * * *");
  EXPECT_EQ(ok("_nuvex/unstable/schedules/pause", Json{{"scheduleId", "tidy"}}), Json::object());
  EXPECT_EQ(ok("_nuvex/unstable/schedules/list", Json::object())["jobs"][0]["paused"], true);
  EXPECT_EQ(ok("_nuvex/unstable/schedules/delete", Json{{"scheduleId", "tidy"}}), Json::object());
  EXPECT_EQ(ok("_nuvex/unstable/schedules/list", Json::object()), (Json{{"jobs", Json::array()}}));
  EXPECT_TRUE(fs::exists(source));
  EXPECT_EQ(fails("_nuvex/unstable/schedules/pause", Json{{"scheduleId", "tidy"}}), not_found("tidy"));
}

// A schedule file edited by hand into text that does not parse is answered
// with why and where, by the listing and by every change, and stays as it is.
TEST_F(RealSchedulerTest, AScheduleFileThatDoesNotParseIsRefusedAndKept) {
  ok("_nuvex/unstable/schedules/create", Json{{"id", "tidy"}, {"recipe", kRecipe}, {"cron", "0 3 * * *"}});
  const fs::path file = data_.path() / "schedule.json";
  const std::string text = "[{\"id\": \"tidy\" \"source\": \"x\"}]";
  ASSERT_TRUE(base::write_file_atomically(file, text, base::FileMode::UmaskDefault).has_value());
  const std::string problem = "schedule file " + base::quoted_path(file) + " does not parse: ";
  for (const auto& [method, params] : std::vector<std::pair<std::string_view, Json>>{
           {"_nuvex/unstable/schedules/list", Json::object()},
           {"_nuvex/unstable/schedules/create", Json{{"id", "more"}, {"recipe", kRecipe}, {"cron", "0 3 * * *"}}},
           {"_nuvex/unstable/schedules/update", Json{{"scheduleId", "tidy"}, {"cron", "0 4 * * *"}}},
           {"_nuvex/unstable/schedules/pause", Json{{"scheduleId", "tidy"}}},
           {"_nuvex/unstable/schedules/unpause", Json{{"scheduleId", "tidy"}}},
           {"_nuvex/unstable/schedules/delete", Json{{"scheduleId", "tidy"}}},
           {"_nuvex/unstable/schedules/run-now", Json{{"scheduleId", "tidy"}}},
           {"_nuvex/unstable/schedules/running-job/inspect", Json{{"jobId", "tidy"}}},
           {"_nuvex/unstable/schedules/running-job/kill", Json{{"jobId", "tidy"}}}}) {
    SCOPED_TRACE(method);
    const ErrorObject refused = fails(method, params);
    EXPECT_EQ(refused.code, jsonrpc::kInternalError);
    ASSERT_TRUE(refused.data && refused.data->is_string());
    EXPECT_NE(refused.data->get<std::string>().find(problem), std::string::npos) << refused.data->dump();
    EXPECT_EQ(*base::read_file(file), text);
  }
}

TEST_F(RealSchedulerTest, RecipesScheduleSetsAndRemovesTheJobOfALibraryRecipe) {
  // The library's project folders are relative to the working directory.
  fakes::TempDir project{"nuvex-schedule-project"};
  struct BackTo {
    fs::path dir;
    ~BackTo() { fs::current_path(dir); }
  } back_to{fs::current_path()};
  fs::current_path(project.path());
  const fs::path dir = config::Paths::config_dir() / "recipes";
  fs::create_directories(dir);
  const fs::path file = fs::canonical(dir) / "weekly.yaml";
  std::ofstream(file) << "title: Weekly\ndescription: d\nprompt: sum up\n";
  const std::string id = recipe::short_id_from_path(file.native());

  EXPECT_EQ(ok("_nuvex/unstable/recipes/schedule", Json{{"id", id}, {"cron_schedule", "0 9 * * 1"}}), Json::object());
  const Json listed = ok("_nuvex/unstable/recipes/list", Json::object());
  ASSERT_EQ(listed["recipes"].size(), 1u);
  EXPECT_EQ(listed["recipes"][0]["schedule_cron"], "0 9 * * 1");

  EXPECT_EQ(ok("_nuvex/unstable/recipes/schedule", Json{{"id", id}}), Json::object());
  EXPECT_EQ(ok("_nuvex/unstable/schedules/list", Json::object()), (Json{{"jobs", Json::array()}}));
  EXPECT_FALSE(ok("_nuvex/unstable/recipes/list", Json::object())["recipes"][0].contains("schedule_cron"));
  EXPECT_EQ(fails("_nuvex/unstable/recipes/schedule", Json{{"id", "nope"}}),
            invalid_params_with_data("recipe not found: nope"));
}

}  // namespace
}  // namespace nuvex::acp
