#include "core/agents/schedule_tool/schedule_tool.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/file.hpp"
#include "core/scheduler/scheduler.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::agents {
namespace {

namespace fs = std::filesystem;
using base::Json;

class ScheduleToolTest : public fakes::SettingsRootTest {
 protected:
  void SetUp() override {
    auto created = session::SessionManager::create(data.path() / "sessions");
    ASSERT_TRUE(created.has_value());
    sessions = std::make_shared<session::SessionManager>(std::move(*created));
    scheduler::SchedulerOptions options;
    options.runner = [](const scheduler::ScheduledJob&, std::shared_ptr<scheduler::JobsTable>, const std::string&,
                        base::CancellationToken,
                        std::shared_ptr<session::SessionManager>) -> base::Result<std::string> {
      return std::string("session-1");
    };
    auto s = scheduler::Scheduler::create(data.path() / "schedule.json", sessions, std::move(options));
    ASSERT_TRUE(s.has_value());
    sched = *s;
    tool = std::make_shared<SchedulerScheduleTool>(sched, sessions);
    recipe = data.path() / "report.yaml";
    std::ofstream(recipe) << "version: 1.0.0\ntitle: Report\ndescription: d\nprompt: report\n";
  }

  // The one text of a success, or "<code>: <message>" of a failure.
  std::string call(const Json& args) {
    auto result = tool->execute(args);
    if (!result) return std::to_string(result.error().code) + ": " + result.error().message;
    EXPECT_EQ(result->size(), 1u);
    return std::get<mcp::TextContent>(result->front()).text;
  }

  fakes::TempDir data{"nuvex-schedule-tool"};
  std::shared_ptr<session::SessionManager> sessions;
  std::shared_ptr<scheduler::Scheduler> sched;
  std::shared_ptr<SchedulerScheduleTool> tool;
  fs::path recipe;
};

TEST_F(ScheduleToolTest, ArgumentErrorsAndTheirCodes) {
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json::object(), "-32602: Missing 'action' parameter"},
      {{{"action", 3}}, "-32602: Missing 'action' parameter"},
      {{{"action", "LIST"}}, "-32603: Unknown action: LIST"},
      {{{"action", "create"}}, "-32602: Missing 'recipe_path' parameter"},
      {{{"action", "create"}, {"recipe_path", "x"}}, "-32602: Missing 'cron_expression' parameter"},
      {{{"action", "run_now"}}, "-32602: Missing 'job_id' parameter"},
      {{{"action", "sessions"}}, "-32602: Missing 'job_id' parameter"},
      {{{"action", "pause"}}, "-32603: Missing 'job_id' parameter"},
      {{{"action", "unpause"}}, "-32603: Missing 'job_id' parameter"},
      {{{"action", "delete"}}, "-32603: Missing 'job_id' parameter"},
      {{{"action", "kill"}}, "-32603: Missing 'job_id' parameter"},
      {{{"action", "inspect"}}, "-32603: Missing 'job_id' parameter"},
      {{{"action", "session_content"}}, "-32603: Missing 'session_id' parameter"},
      {{{"action", "pause"}, {"job_id", "nope"}}, "-32603: Failed to pause job: Job ID 'nope' not found."},
      {{{"action", "create"}, {"recipe_path", "/definitely/missing.yaml"}, {"cron_expression", "* * * * *"}},
       "-32603: Cannot read recipe file"},
  };
  for (const auto& [args, expected] : cases) EXPECT_EQ(call(args), expected) << args.dump();
  EXPECT_EQ(call({{"action", "create"}, {"recipe_path", data.path().string()}, {"cron_expression", "* * * * *"}}),
            "-32603: Recipe path must reference a regular file");
  EXPECT_EQ(call({{"action", "list"}}), "Scheduled Jobs:\n[]");
}

// A schedule file that does not parse is the user's to mend: the model is
// told so by every action that reads or changes it, and nothing is written.
TEST_F(ScheduleToolTest, AScheduleFileThatDoesNotParseIsRefusedAndKept) {
  const fs::path file = data.path() / "schedule.json";
  const std::string text = "[{\"id\": \"a\",]";
  std::ofstream(file) << text;
  const std::string problem = "Storage error: schedule file " + base::quoted_path(file) + " does not parse: ";
  for (const auto& [args, prefix] : std::vector<std::pair<Json, std::string>>{
           {{{"action", "list"}}, "-32603: Failed to list jobs: "},
           {{{"action", "create"}, {"recipe_path", recipe.string()}, {"cron_expression", "0 0 * * *"}},
            "-32603: Failed to create job: "},
           {{{"action", "pause"}, {"job_id", "a"}}, "-32603: Failed to pause job: "},
           {{{"action", "delete"}, {"job_id", "a"}}, "-32603: Failed to remove schedule: "}}) {
    const std::string answer = call(args);
    EXPECT_TRUE(answer.starts_with(prefix)) << answer;
    EXPECT_NE(answer.find(problem), std::string::npos) << answer;
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text);
  }
}

TEST_F(ScheduleToolTest, CreateRunInspectAndRemove) {
  const std::string created =
      call({{"action", "create"}, {"recipe_path", recipe.string()}, {"cron_expression", "0 0 * * *"}});
  ASSERT_TRUE(created.starts_with("Successfully created scheduled job 'agent_created_")) << created;
  EXPECT_TRUE(
      created.ends_with("' for recipe '" + recipe.string() + "' with cron expression '0 0 * * *' in background mode"))
      << created;
  call({{"action", "create"},
        {"recipe_path", recipe.string()},
        {"cron_expression", "0 0 * * *"},
        {"execution_mode", "x"}});
  auto jobs = sched->list_scheduled_jobs().value();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_NE(jobs[0].id, jobs[1].id);
  EXPECT_EQ(jobs[0].recipe_base_dir, data.path().string());
  const std::string id = jobs[0].id;

  // A bad expression fails after the recipe was read; no job is added.
  EXPECT_TRUE(call({{"action", "create"}, {"recipe_path", recipe.string()}, {"cron_expression", "nope"}})
                  .starts_with("-32603: Failed to create job: Invalid cron string: "));
  EXPECT_EQ(sched->list_scheduled_jobs().value().size(), 2u);

  EXPECT_TRUE(call({{"action", "list"}}).starts_with("Scheduled Jobs:\n[\n  {\n    \"id\": \"agent_created_"));
  EXPECT_EQ(call({{"action", "inspect"}, {"job_id", id}}), "Job '" + id + "' is not currently running");
  EXPECT_EQ(call({{"action", "run_now"}, {"job_id", id}}),
            "Successfully started job '" + id + "'. Session ID: session-1");
  EXPECT_EQ(call({{"action", "pause"}, {"job_id", id}}), "Successfully paused job '" + id + "'");
  EXPECT_EQ(call({{"action", "unpause"}, {"job_id", id}}), "Successfully unpaused job '" + id + "'");
  EXPECT_EQ(call({{"action", "kill"}, {"job_id", id}}),
            "-32603: Failed to kill job: Scheduler operation failed: Schedule '" + id + "' is not running");
  EXPECT_EQ(call({{"action", "sessions"}, {"job_id", id}, {"limit", "3"}}), "No sessions found for job '" + id + "'");
  EXPECT_EQ(call({{"action", "delete"}, {"job_id", id}}), "Successfully removed schedule for job '" + id + "'");
  EXPECT_EQ(sched->list_scheduled_jobs().value().size(), 1u);
}

TEST_F(ScheduleToolTest, SessionsAndContentOnlyOfScheduledRuns) {
  auto run = sessions->create_session(data.path(), "Scheduled job: j", session::SessionType::Scheduled,
                                      conversation::NuvexMode::Auto, {});
  ASSERT_TRUE(run.has_value());
  ASSERT_TRUE(sessions->update(run->id).schedule_id("j").apply({}).has_value());
  auto chat = sessions->create_session(data.path(), "private", session::SessionType::Gateway,
                                       conversation::NuvexMode::Auto, {});
  ASSERT_TRUE(chat.has_value());

  EXPECT_EQ(
      call({{"action", "sessions"}, {"job_id", "j"}, {"limit", -1}}),
      "Sessions for job 'j':\n- Session: " + run->id + " (Messages: 0, Working Dir: " + data.path().string() + ")");

  auto content = tool->execute({{"action", "session_content"}, {"session_id", run->id}});
  ASSERT_TRUE(content.has_value());
  const auto& item = std::get<mcp::TextContent>(content->front());
  EXPECT_TRUE(item.text.starts_with("Session '" + run->id + "' Content:\n\nSession:\n{\n  \"id\": ")) << item.text;
  ASSERT_TRUE(item.annotations.has_value());
  EXPECT_EQ(item.annotations->audience, std::vector<mcp::Role>{mcp::Role::Assistant});

  EXPECT_EQ(call({{"action", "session_content"}, {"session_id", chat->id}}),
            "-32603: Session '" + chat->id + "' is not a session of a scheduled job");
  EXPECT_TRUE(call({{"action", "session_content"}, {"session_id", "missing"}})
                  .starts_with("-32603: Failed to read session for 'missing': "));
}

}  // namespace
}  // namespace nuvex::agents
