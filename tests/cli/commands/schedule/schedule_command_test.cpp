// `nuvex schedule` through the built program, in a settings root of its own.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "base/file.hpp"
#include "base/json.hpp"
#include "cli/commands/schedule/schedule_command.hpp"
#include "fakes/nuvex_process.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli {
namespace {

namespace fs = std::filesystem;
using testing::NuvexRun;

constexpr std::string_view kRecipe = "version: 1.0.0\ntitle: Daily\ndescription: d\nprompt: Say hello.\n";

class ScheduleCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    recipe = root.path() / "work" / "daily.yaml";
    fs::create_directories(recipe.parent_path());
    std::ofstream(recipe) << kRecipe;
  }
  NuvexRun nuvex(std::vector<std::string> args, const testing::EnvList& env = {}) {
    args.insert(args.begin(), "schedule");
    return testing::run_nuvex(root.path(), std::move(args), env);
  }
  NuvexRun add(const std::string& id, const std::string& cron, const std::string& source,
               std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"add", "--schedule-id", id, "--cron", cron, "--recipe-source", source};
    args.insert(args.end(), extra.begin(), extra.end());
    return nuvex(args);
  }
  fs::path data() const { return root.path() / "data"; }
  base::Json stored() { return base::Json::parse(*base::read_file(data() / "schedule.json")); }

  fakes::TempDir root{"nuvex-schedule-cli"};
  fs::path recipe;
};

TEST_F(ScheduleCommandTest, AddWritesTheJobAndAPrivateCopy) {
  auto r = add("daily", "@daily", recipe.string(), {"--params", "a=b=c", "--params", "x="});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const fs::path copy = data() / "scheduled_recipes" / "daily.yaml";
  EXPECT_EQ(r.out, "[CLI Debug] Scheduling job ID: daily, Cron: @daily, Recipe Source Path: " + recipe.string() +
                       "\n\u2705 Using cron shorthand: @daily\nScheduled job 'daily' added. Recipe expected at \"" +
                       copy.string() + "\"\n");
  const auto jobs = stored();
  ASSERT_EQ(jobs.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& [k, v] : jobs[0].items()) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "source", "cron", "last_run", "currently_running", "paused",
                                      "current_session_id", "process_start_time", "parameters", "recipe_base_dir"}));
  EXPECT_EQ(jobs[0]["cron"], "0 0 * * *") << "the shorthand is stored in its five-field form";
  EXPECT_EQ(jobs[0]["source"], copy.string());
  EXPECT_EQ(jobs[0]["parameters"], base::Json::parse(R"([["a", "b=c"], ["x", ""]])"));
  EXPECT_EQ(jobs[0]["recipe_base_dir"], recipe.parent_path().string());
  EXPECT_EQ(*base::read_file(copy), kRecipe);
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto again = add("daily", "0 * * * *", recipe.string());
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("Error: Job with ID 'daily' already exists."), std::string::npos) << again.err;
}

TEST_F(ScheduleCommandTest, AddRefusesBadInputAndLosesNothing) {
  auto empty = add("x", "   ", recipe.string());
  EXPECT_EQ(empty.status, 1);
  EXPECT_NE(empty.err.find("Cron expression cannot be empty"), std::string::npos) << empty.err;
  EXPECT_FALSE(fs::exists(data() / "schedule.json"));

  ASSERT_EQ(add("keep", "0 * * * *", recipe.string()).status, 0);
  const std::string missing = (root.path() / "nope.yaml").string();
  auto gone = add("gone", "0 * * * *", missing);
  EXPECT_EQ(gone.status, 1);
  EXPECT_NE(gone.err.find("Error with recipe source: Recipe file not found: " + missing +
                          ": No such file or directory. Path: " + missing),
            std::string::npos)
      << gone.err;
  auto dir = add("dir", "0 * * * *", root.path().string());
  EXPECT_NE(dir.err.find("Error with recipe source: Recipe file not found: " + root.path().string() + ". Path: "),
            std::string::npos)
      << dir.err;
  auto bad_cron = add("bad", "61 * * * *", recipe.string());
  EXPECT_EQ(bad_cron.status, 1);
  EXPECT_NE(bad_cron.err.find("Failed to add job 'bad' to scheduler"), std::string::npos) << bad_cron.err;
  auto seven = add("seven", "* * * * * * *", recipe.string());
  EXPECT_NE(seven.out.find("\u26A0\uFE0F  Unusual cron format detected: '* * * * * * *'\n   Common formats:\n"),
            std::string::npos)
      << seven.out;
  EXPECT_EQ(stored().size(), 1u);
}

// An add no run could carry out is refused there, with one "Error:", and
// leaves no copy of the recipe behind; a tick confirms only a cron the
// scheduler takes.
TEST_F(ScheduleCommandTest, ARefusedAddSaysWhyOnceAndLeavesNoCopy) {
  const fs::path needs = root.path() / "work" / "needs.yaml";
  std::ofstream(needs) << "version: 1.0.0\ntitle: t\ndescription: d\nprompt: Report on {{ topic }}.\nparameters:\n"
                          "  - key: topic\n    input_type: string\n    requirement: required\n    description: what\n";
  ASSERT_EQ(add("taken", "0 9 * * *", recipe.string()).status, 0);
  struct Case {
    std::string id;
    std::string cron;
    fs::path source;
    std::string error;
    bool tick;
  };
  const std::vector<Case> cases = {
      {"needs", "0 9 * * *", needs,
       "Error: Error with recipe source: Missing required parameters: [\"topic\"]. Path: " + needs.string() + "\n",
       true},
      {"minute", "61 9 * * *", recipe, "Error: Failed to add job 'minute' to scheduler\n", false},
      {"seconds", "0 61 9 * * *", recipe, "Error: Failed to add job 'seconds' to scheduler\n", false},
      {"taken", "0 9 * * *", recipe, "Error: Job with ID 'taken' already exists.\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = add(c.id, c.cron, c.source.string());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(c.error)) << r.err;
    EXPECT_EQ(r.err.find("Error: Error:"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("\u2705") != std::string::npos, c.tick) << r.out;
  }
  std::vector<std::string> copies;
  for (const auto& entry : fs::directory_iterator(data() / "scheduled_recipes"))
    copies.push_back(entry.path().filename().string());
  EXPECT_EQ(copies, std::vector<std::string>{"taken.yaml"});
  EXPECT_EQ(stored().size(), 1u);

  for (const auto& [args, error] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"remove", "--schedule-id", "nope"}, "Error: Job with ID 'nope' not found.\n"},
           {{"run-now", "--schedule-id", "nope"}, "Error: Job with ID 'nope' not found.\n"}}) {
    auto r = nuvex(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with(error)) << r.err;
  }
  // With a value for it the same recipe is taken.
  auto given = add("needs", "0 9 * * *", needs.string(), {"--params", "topic=weather"});
  EXPECT_EQ(given.status, 0) << given.err;
}

TEST_F(ScheduleCommandTest, ListRemoveSessionsAndFixedTexts) {
  auto none = nuvex({"list"});
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, "No scheduled jobs found.\n");
  auto minute = add("a-job", "* * * * *", recipe.string());
  EXPECT_NE(
      minute.out.find("\u2705 Using standard 5-field cron format: * * * * *\n\u26A0\uFE0F  This will run every "
                      "minute! Did you mean:\n   - '0 * * * *' for every hour?\n   - '0 0 * * *' for every day?\n"),
      std::string::npos)
      << minute.out;
  ASSERT_EQ(add("Z-job", "0 0 9 * * 1", recipe.string()).status, 0);
  auto listed = nuvex({"list"});
  EXPECT_EQ(listed.out,
            "Scheduled Jobs:\n- ID: Z-job\n  Status: \u23F9\uFE0F  IDLE\n  Cron: 0 0 9 * * 1\n"
            "  Recipe Source (in store): " +
                (data() / "scheduled_recipes" / "Z-job.yaml").string() +
                "\n  Last Run: Never\n- ID: a-job\n  Status: \u23F9\uFE0F  IDLE\n  Cron: * * * * *\n"
                "  Recipe Source (in store): " +
                (data() / "scheduled_recipes" / "a-job.yaml").string() + "\n  Last Run: Never\n");

  auto unknown = nuvex({"remove", "--schedule-id", "nope"});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_NE(unknown.err.find("Error: Job with ID 'nope' not found."), std::string::npos);
  auto removed = nuvex({"remove", "--id", "a-job"});
  EXPECT_EQ(removed.out, "Scheduled job 'a-job' removed. Associated recipe was kept.\n");
  EXPECT_TRUE(fs::exists(data() / "scheduled_recipes" / "a-job.yaml"));
  EXPECT_EQ(stored().size(), 1u);

  EXPECT_EQ(nuvex({"sessions", "--schedule-id", "Z-job", "--limit", "0"}).out,
            "No sessions found for schedule ID 'Z-job'.\n");
  const std::string services =
      "Service management has been removed as Temporal scheduler is no longer supported.\n"
      "The built-in scheduler runs within the nuvex process and requires no external services.\n";
  EXPECT_EQ(nuvex({"services-status"}).out, services);
  EXPECT_EQ(nuvex({"services-stop"}).out, services);
  auto run_unknown = nuvex({"run-now", "--schedule-id", "nope"});
  EXPECT_NE(run_unknown.err.find("Error: Job with ID 'nope' not found."), std::string::npos);
}

TEST_F(ScheduleCommandTest, AFileWithATypoIsLeftAsTheUserWroteIt) {
  ASSERT_EQ(add("first", "0 0 * * *", recipe.string()).status, 0);
  ASSERT_EQ(add("second", "0 1 * * *", recipe.string()).status, 0);
  // One comma deleted by hand, between the two jobs.
  std::string text = *base::read_file(data() / "schedule.json");
  const auto comma = text.find("},\n");
  ASSERT_NE(comma, std::string::npos) << text;
  text.erase(comma + 1, 1);
  const fs::path file = data() / "schedule.json";
  ASSERT_TRUE(base::write_file_atomically(file, text, base::FileMode::UmaskDefault).has_value());
  const std::string problem = "schedule file " + base::quoted_path(file) + " does not parse: ";

  // Two rounds: a second attempt finds the file as the first left it.
  for (int round = 0; round < 2; ++round) {
    auto listed = nuvex({"list"});
    EXPECT_EQ(listed.status, 1) << listed.out;
    EXPECT_EQ(listed.out, "");
    EXPECT_NE(listed.err.find(problem), std::string::npos) << listed.err;
    EXPECT_NE(listed.err.find("parse error at line "), std::string::npos) << listed.err;
    EXPECT_EQ(*base::read_file(file), text);

    for (const auto& args : std::vector<std::vector<std::string>>{
             {"add", "--schedule-id", "third", "--cron", "0 2 * * *", "--recipe-source", recipe.string()},
             {"remove", "--schedule-id", "first"},
             {"run-now", "--schedule-id", "first"}}) {
      auto refused = nuvex(args);
      EXPECT_EQ(refused.status, 1) << args[0] << refused.out;
      EXPECT_NE(refused.err.find(problem), std::string::npos) << args[0] << refused.err;
      EXPECT_EQ(*base::read_file(file), text) << args[0];
    }
  }
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data()))
    if (e.path().filename().string().starts_with("schedule.json")) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"schedule.json", "schedule.json.lock"}));
  EXPECT_FALSE(fs::exists(data() / "scheduled_recipes" / "third.yaml")) << "a refused add leaves no copy";

  // Mended by hand, the file serves again with both jobs.
  text.insert(comma + 1, ",");
  ASSERT_TRUE(base::write_file_atomically(file, text, base::FileMode::UmaskDefault).has_value());
  auto listed = nuvex({"list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("- ID: first\n"), std::string::npos) << listed.out;
  EXPECT_NE(listed.out.find("- ID: second\n"), std::string::npos) << listed.out;
}

TEST_F(ScheduleCommandTest, CronAdviceLeavesTheVerdictToTheScheduler) {
  struct Case {
    std::string cron;
    std::string advice;
    bool added;
  };
  const std::vector<Case> cases = {
      {"@Daily",
       "\u26A0\uFE0F  Unknown cron shorthand '@Daily'. Valid options: @yearly, @annually, @monthly, @weekly, @daily, "
       "@midnight, @hourly\n",
       false},
      {" @daily", "\u26A0\uFE0F  Unusual cron format detected: ' @daily'\n   Common formats:\n", false},
      {"*  * * * *", "\u2705 Using standard 5-field cron format: *  * * * *\nScheduled job", true},
      {"0 30 9 * * 1-5", "\u2705 Using 6-field cron format with seconds: 0 30 9 * * 1-5\nScheduled job", true},
      {"@hourly", "\u2705 Using cron shorthand: @hourly\nScheduled job", true},
  };
  for (const auto& c : cases) {
    const std::string id = "job" + std::to_string(&c - cases.data());
    auto r = add(id, c.cron, recipe.string());
    EXPECT_NE(r.out.find(c.advice), std::string::npos) << c.cron << ": " << r.out;
    EXPECT_EQ(r.status, c.added ? 0 : 1) << c.cron << ": " << r.err;
    if (!c.added) {
      EXPECT_NE(r.err.find("Invalid cron string: "), std::string::npos) << r.err;
    }
  }
  EXPECT_EQ(nuvex({"list"}).out.find("@hourly"), std::string::npos) << "stored as 0 * * * *";
  EXPECT_EQ(stored().size(), 3u);
}

TEST_F(ScheduleCommandTest, CronHelpMatchesItsGolden) {
  auto help = nuvex({"cron-help"});
  ASSERT_EQ(help.status, 0);
  EXPECT_EQ(help.out, *base::read_file(fs::path(NUVEX_FIXTURES_DIR) / "scheduler" / "cron_help.txt"));
  EXPECT_EQ(help.out.find('\\'), std::string::npos);
  EXPECT_EQ(help.out, schedule::cron_help_text());
}

// The configured model: the loopback fake.
testing::EnvList model_env(const fakes::ScriptedOpenAiServer& model) {
  return {{"NUVEX_PROVIDER", "openai"},         {"NUVEX_MODEL", "gpt-4o"},
          {"OPENAI_API_KEY", "test-key"},       {"OPENAI_HOST", model.origin()},
          {"NUVEX_TELEMETRY_ENABLED", "false"}, {"NUVEX_DISABLE_SESSION_NAMING", "true"}};
}

TEST_F(ScheduleCommandTest, RunNowRunsTheRecipeInAScheduledSession) {
  fakes::ScriptedOpenAiServer model({fakes::OpenAiReply::text("Hello from the schedule.")});
  ASSERT_EQ(add("daily", "0 0 1 1 *", recipe.string()).status, 0);
  auto ran = nuvex({"run-now", "--schedule-id", "daily"}, model_env(model));
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  const std::string prefix = "Successfully triggered schedule 'daily'. New session ID: ";
  ASSERT_TRUE(ran.out.starts_with(prefix)) << ran.out;
  const std::string session_id = ran.out.substr(prefix.size(), ran.out.size() - prefix.size() - 1);
  EXPECT_FALSE(model.calls().empty());
  EXPECT_NE(model.calls().front().body.find("Say hello."), std::string::npos);

  auto sessions = nuvex({"sessions", "--schedule-id", "daily"});
  EXPECT_TRUE(
      sessions.out.starts_with("Sessions for schedule ID 'daily':\n  - Session ID: " + session_id + ", Messages: "))
      << sessions.out;
  EXPECT_NE(sessions.out.find(", Description: \"Scheduled job: daily\", Schedule ID: \"daily\"\n"), std::string::npos)
      << sessions.out;
  const auto job = stored()[0];
  EXPECT_FALSE(job["last_run"].is_null());
  EXPECT_FALSE(job["currently_running"].get<bool>());
}

// A plugin whose server cannot start costs the job that server only: the
// run goes on, as a chat or `nuvex run` would, and says which one it lost.
TEST_F(ScheduleCommandTest, RunNowGoesOnWithoutAPluginServerThatCannotStart) {
  const fs::path missing = root.path() / "nowhere" / "serve";
  fakes::write_file(root.path() / ".agents" / "plugins" / "broken" / ".mcp.json",
                    R"({"mcpServers":{"gone":{"command":")" + missing.string() + R"("}}})");
  fakes::ScriptedOpenAiServer model({fakes::OpenAiReply::text("Hello from the schedule.")});
  ASSERT_EQ(add("daily", "0 0 1 1 *", recipe.string()).status, 0);
  auto ran = nuvex({"run-now", "--schedule-id", "daily"}, model_env(model));
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  EXPECT_TRUE(ran.out.starts_with("Successfully triggered schedule 'daily'. New session ID: ")) << ran.out;
  // The cause is said once, as a run says it.
  EXPECT_NE(ran.err.find("Failed to start extension 'broken:gone' (IO error: No such file or directory (os error 2)), "
                         "continuing without it"),
            std::string::npos)
      << ran.err;
  ASSERT_FALSE(model.calls().empty());
  EXPECT_NE(model.calls().front().body.find("Say hello."), std::string::npos);
}

// A job whose recipe asks for a structured answer has that answer as its
// result, on either engine: a model that hands it over makes a run that
// succeeds, and one that only ever answers in prose fails the run, after
// the reminders, with the error naming the missing answer.
TEST_F(ScheduleCommandTest, RunNowFailsAJobWhoseStructuredAnswerNeverComes) {
  const fs::path structured = root.path() / "work" / "structured.yaml";
  std::ofstream(structured) << "version: 1.0.0\ntitle: Structured\ndescription: d\nprompt: Answer.\nresponse:\n"
                               "  json_schema:\n    type: object\n    properties:\n      answer:\n        type: string\n"
                               "    required: [answer]\n";
  ASSERT_EQ(add("structured", "0 0 1 1 *", structured.string()).status, 0);
  for (const char* state_machine : {"", "1"}) {
    SCOPED_TRACE(std::string("NUVEX_STATE_MACHINE=") + state_machine);
    {
      fakes::ScriptedOpenAiServer model({fakes::OpenAiReply::tool_call("call_1", "recipe__final_output",
                                                                       R"({"answer":"42"})"),
                                         fakes::OpenAiReply::text("Handed over.")});
      auto env = model_env(model);
      env.emplace_back("NUVEX_STATE_MACHINE", state_machine);
      auto ran = nuvex({"run-now", "--schedule-id", "structured"}, env);
      EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
      EXPECT_TRUE(ran.out.starts_with("Successfully triggered schedule 'structured'. New session ID: ")) << ran.out;
      ASSERT_FALSE(model.calls().empty());
      EXPECT_NE(model.calls().front().body.find("recipe__final_output"), std::string::npos);
    }
    fakes::ScriptedOpenAiServer model({fakes::OpenAiReply::text("Here is the answer in prose.")});
    auto env = model_env(model);
    env.emplace_back("NUVEX_STATE_MACHINE", state_machine);
    auto ran = nuvex({"run-now", "--schedule-id", "structured"}, env);
    EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
    EXPECT_TRUE(ran.err.starts_with("Error: Failed to run schedule 'structured' now: Job 'structured' failed: The "
                                    "model did not give the structured answer the recipe asks for: it ended its reply"))
        << ran.err;
    EXPECT_EQ(ran.out.find("Successfully triggered"), std::string::npos) << ran.out;
    // The first answer and one after each of the three reminders.
    EXPECT_EQ(model.calls().size(), 4u);
  }
  EXPECT_FALSE(stored()[0]["currently_running"].get<bool>());
}

TEST_F(ScheduleCommandTest, ASecondProcessSeesTheRunAndKeepsEveryJob) {
  // The model holds the first run open until the server stops.
  auto model =
      std::make_unique<fakes::ScriptedOpenAiServer>(std::vector<fakes::OpenAiReply>{fakes::OpenAiReply::hanging()});
  ASSERT_EQ(add("slow", "0 0 1 1 *", recipe.string()).status, 0);
  auto env = model_env(*model);
  auto first = std::async(std::launch::async, [&] { return nuvex({"run-now", "--schedule-id", "slow"}, env); });
  ASSERT_TRUE(model->holding().wait_for(std::chrono::seconds(30))) << "the first run reached the model";

  auto second = nuvex({"run-now", "--schedule-id", "slow"}, env);
  EXPECT_EQ(second.status, 1);
  EXPECT_TRUE(second.err.starts_with("Error: Failed to run schedule 'slow' now: Job 'slow' is already running\n"))
      << second.err;
  ASSERT_EQ(add("other", "0 0 1 1 *", recipe.string()).status, 0);
  auto listed = nuvex({"list"});
  EXPECT_NE(listed.out.find("- ID: slow\n  Status: \U0001F7E2 RUNNING"), std::string::npos) << listed.out;

  model.reset();
  auto done = first.get();
  EXPECT_EQ(done.status, 0) << done.out << done.err;
  const auto jobs = stored();
  ASSERT_EQ(jobs.size(), 2u) << jobs.dump();
  EXPECT_FALSE(jobs[1]["currently_running"].get<bool>());
}

}  // namespace
}  // namespace nuvex::cli
