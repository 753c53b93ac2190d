#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/file.hpp"
#include "base/time.hpp"
#include "core/scheduler/scheduler.hpp"
#include "core/scheduler_trait/scheduler_trait.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::scheduler {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }
std::string read(const fs::path& p) { return *base::read_file(p); }
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

constexpr std::string_view kRecipe = "version: 1.0.0\ntitle: Daily\ndescription: d\nprompt: say hi\n";

TEST(ScheduleFileTest, WritesAllTenKeysInOrderAndReadsThemBack) {
  ScheduledJob job;
  job.id = "daily";
  job.source = "/r/daily.yaml";
  job.cron = "0 * * * *";
  job.last_run = *base::parse_rfc3339("2026-01-02T03:04:05.5Z");
  job.parameters = {{"b", "2"}, {"a", "1"}};
  const std::string text = jobs_to_json_text({job});
  EXPECT_EQ(text, R"([
  {
    "id": "daily",
    "source": "/r/daily.yaml",
    "cron": "0 * * * *",
    "last_run": "2026-01-02T03:04:05.500Z",
    "currently_running": false,
    "paused": false,
    "current_session_id": null,
    "process_start_time": null,
    "parameters": [
      [
        "b",
        "2"
      ],
      [
        "a",
        "1"
      ]
    ],
    "recipe_base_dir": null
  }
])");
  auto back = jobs_from_json_text(text);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->at(0), job);

  auto minimal = jobs_from_json_text(R"([{"id": "x", "source": "/s", "cron": "* * * * *", "extra": 1}])");
  ASSERT_TRUE(minimal.has_value());
  EXPECT_FALSE(minimal->at(0).paused);
  EXPECT_FALSE(minimal->at(0).currently_running);
  EXPECT_TRUE(minimal->at(0).parameters.empty());
  EXPECT_FALSE(minimal->at(0).last_run.has_value());

  for (std::string_view bad :
       {R"([{"id": "x", "source": "/s"}])", R"([{"id": "x", "id": "y", "source": "/s", "cron": "c"}])",
        R"({"id": "x"})", R"([{"id": "x", "source": "/s", "cron": "c", "paused": "yes"}])"})
    EXPECT_FALSE(jobs_from_json_text(bad).has_value()) << bad;
}

TEST(ScheduleFileTest, AFileThatDoesNotParseIsNeverReplaced) {
  fakes::TempDir dir;
  const fs::path file = dir.path() / "schedule.json";
  ScheduledJob job;
  job.id = "new";
  job.source = "/s";
  job.cron = "* * * * *";
  // A comma deleted by hand, and a job of the wrong shape: the reader's
  // error says where.
  for (const auto& [text, where] : std::vector<std::pair<std::string, std::string>>{
           {"[{\"id\": \"a\", \"source\": \"/s\", \"cron\": \"c\"}\n {\"id\": \"b\"}]", "line 2, column 2"},
           {"[{\"id\": \"a\", \"source\": \"/s\", \"cron\": 5}]", "job 0"}}) {
    write(file, text);
    const auto content = read_schedule_file(file);
    EXPECT_EQ(content.state, ScheduleFileContent::State::Unparsable);
    const auto problem = schedule_file_problem(file, content);
    ASSERT_TRUE(problem.has_value());
    EXPECT_EQ(problem->kind(), SchedulerError::Kind::StorageError);
    EXPECT_NE(problem->display().find("schedule file " + base::quoted_path(file) + " does not parse: "),
              std::string::npos)
        << problem->display();
    EXPECT_NE(problem->display().find(where), std::string::npos) << problem->display();
    auto written = write_schedule_file(file, {job});
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().display(), problem->display());
    EXPECT_EQ(read(file), text);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename());
    EXPECT_EQ(names, (std::vector<std::string>{"schedule.json"}));
  }
  // Missing, empty and readable files are written as before.
  EXPECT_FALSE(schedule_file_problem(file, read_schedule_file(dir.path() / "none.json")).has_value());
  write(file, " \n");
  ASSERT_TRUE(write_schedule_file(file, {job}).has_value());
  EXPECT_EQ(read_schedule_file(file).jobs.at(0).id, "new");
}

TEST(RecipeCopyTest, SizeLimitModeAndPlantedLink) {
  fakes::TempDir dir;
  const fs::path copy = dir.path() / "daily.yaml";
  ASSERT_TRUE(write_schedule_recipe_bytes(copy, std::string(kMaxRecipeBytes, 'a')).has_value());
  EXPECT_EQ(fs::file_size(copy), kMaxRecipeBytes);
  EXPECT_EQ(mode_of(copy), 0600u);

  auto too_large = write_schedule_recipe_bytes(dir.path() / "big.yaml", std::string(kMaxRecipeBytes + 1, 'a'));
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().display(), "Recipe load error: Recipe file exceeds the 1048576 byte limit");
  EXPECT_FALSE(fs::exists(dir.path() / "big.yaml"));

  // A link planted where the copy goes is replaced; its target stays as it was.
  const fs::path target = dir.path() / "victim.txt";
  write(target, "precious");
  ::chmod(target.c_str(), 0644);
  const fs::path planted = dir.path() / "evil.yaml";
  fs::create_symlink(target, planted);
  ASSERT_TRUE(write_schedule_recipe_bytes(planted, kRecipe).has_value());
  EXPECT_EQ(read(target), "precious");
  EXPECT_EQ(mode_of(target), 0644u);
  EXPECT_FALSE(fs::is_symlink(planted));
  EXPECT_EQ(read(planted), kRecipe);
  EXPECT_EQ(mode_of(planted), 0600u);

  // Over an existing copy with other bits: new content, 0600.
  ::chmod(copy.c_str(), 0644);
  ASSERT_TRUE(write_schedule_recipe_bytes(copy, "x").has_value());
  EXPECT_EQ(read(copy), "x");
  EXPECT_EQ(mode_of(copy), 0600u);
}

TEST(RecipeCopyTest, CopyNames) {
  EXPECT_EQ(recipe_copy_file_name("daily", "/a/report.yaml"), "daily.yaml");
  EXPECT_EQ(recipe_copy_file_name("daily", "/a/report"), "daily.yaml");
  EXPECT_EQ(recipe_copy_file_name("daily", "/a/report.json"), "daily.json");
  EXPECT_EQ(recipe_copy_file_name("abc", "nightly.JSON"), "abc.JSON");
  EXPECT_EQ(scheduled_recipes_dir_for("schedule.json"), fs::path("./scheduled_recipes"));
  EXPECT_EQ(scheduled_recipes_dir_for("/d/schedule.json"), fs::path("/d/scheduled_recipes"));
}

TEST(ReadRecipeTest, RefusesWhatIsNotARegularFile) {
  fakes::TempDir dir;
  const fs::path real = dir.path() / "r.yaml";
  write(real, kRecipe);
  const fs::path link = dir.path() / "link.yaml";
  fs::create_symlink(real, link);
  const fs::path fifo = dir.path() / "pipe.yaml";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  EXPECT_TRUE(open_regular_schedule_recipe(real).has_value());
  EXPECT_FALSE(open_regular_schedule_recipe(link).has_value());
  auto pipe = open_regular_schedule_recipe(fifo);
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().message(), kNotRegularFile);

  auto from_dir = read_validated_schedule_recipe(dir.path());
  ASSERT_FALSE(from_dir.has_value());
  EXPECT_EQ(from_dir.error().display(),
            "Recipe load error: Cannot read recipe file: Recipe path must reference a regular file");
  auto missing = read_validated_schedule_recipe(dir.path() / "nope.yaml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().display().starts_with("Recipe load error: Cannot read recipe file: "));
}

TEST(ReadRecipeTest, FormatSizeAndValidation) {
  fakes::TempDir dir;
  struct Case {
    std::string name;
    std::string text;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"ok.yaml", std::string(kRecipe), ""},
      {"ok.JSON", R"({"version": "1.0.0", "title": "t", "description": "d", "prompt": "p"})", ""},
      {"ok.Json", R"({"version": "1.0.0", "title": "t", "description": "d", "prompt": "p"})", ""},
      // JSON text under other names is read as YAML, which it also is.
      {"yaml.jsonc", "version: 1.0.0\ntitle: t\ndescription: d\nprompt: p\n", ""},
      {"bad.json", "{unclosed", "Recipe load error: Invalid JSON recipe"},
      {"bad.yml", "[unclosed", "Recipe load error: Invalid YAML recipe"},
      {"latin1.json", "{\"title\": \"\xe9\"}", "Recipe load error: Invalid JSON recipe"},
      {"noprompt.yaml", "version: 1.0.0\ntitle: t\ndescription: d\n",
       "Recipe load error: Invalid recipe: Recipe must specify at least one of `instructions` or `prompt`."},
  };
  for (const auto& c : cases) {
    write(dir.path() / c.name, c.text);
    auto got = read_validated_schedule_recipe(dir.path() / c.name);
    if (c.error.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().display();
      EXPECT_EQ(*got, c.text);
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().display(), c.error) << c.name;
    }
  }
  // Exactly the limit reaches validation; one byte more does not.
  std::string padded = std::string(kRecipe) + "#";
  padded += std::string(kMaxRecipeBytes - padded.size() - 1, 'x') + "\n";
  write(dir.path() / "limit.yaml", padded);
  EXPECT_TRUE(read_validated_schedule_recipe(dir.path() / "limit.yaml").has_value());
  write(dir.path() / "over.yaml", padded + "x");
  auto over = read_validated_schedule_recipe(dir.path() / "over.yaml");
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().display(), "Recipe load error: Recipe file exceeds the 1048576 byte limit");
}

TEST(SchedulerErrorTest, DisplaysAndCauses) {
  EXPECT_EQ(SchedulerError::job_id_exists("a").display(), "Job ID 'a' already exists.");
  EXPECT_EQ(SchedulerError::job_not_found("a").display(), "Job ID 'a' not found.");
  EXPECT_EQ(SchedulerError::cron_parse("x").display(), "Invalid cron string: x");
  EXPECT_EQ(SchedulerError::persist("x").display(), "Failed to persist schedules: x");
  EXPECT_EQ(SchedulerError::agent_setup("x").display(), "Agent setup error: x");
  EXPECT_EQ(SchedulerError::internal("x").display(), "Scheduler internal error: x");
  auto storage = SchedulerError::storage(base::Error("disk full"));
  EXPECT_EQ(storage.display(), "Storage error: disk full");
  EXPECT_EQ(storage.into_error().full_message(), "Storage error: disk full: disk full");
  EXPECT_EQ(SchedulerError::operation("boom").display(), "Scheduler operation failed: boom");
}

}  // namespace
}  // namespace nuvex::scheduler
