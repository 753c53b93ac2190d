// The recipe library methods against a library in a temp settings root,
// called through the connection's method table.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "acp/agent.hpp"
#include "acp/recipe.hpp"
#include "acp_sdk/errors.hpp"
#include "core/recipe/manifest.hpp"
#include "core/slash_commands/recipe_slash_command.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "store/config/paths.hpp"

namespace nuvex::jsonrpc {
void PrintTo(const ErrorObject& error, std::ostream* out) { *out << base::to_compact(to_json(error)); }
}  // namespace nuvex::jsonrpc

namespace nuvex::acp {
namespace {

namespace fs = std::filesystem;
using base::Json;
using jsonrpc::ErrorObject;

constexpr std::string_view kList = "_nuvex/unstable/recipes/list";
constexpr std::string_view kSave = "_nuvex/unstable/recipes/save";
constexpr std::string_view kDelete = "_nuvex/unstable/recipes/delete";
constexpr std::string_view kSlash = "_nuvex/unstable/recipes/slash-command";

// One scheduled job whose recipe is `source`.
struct OneJob : scheduler::SchedulerTrait {
  explicit OneJob(std::string source) : source(std::move(source)) {}
  std::string source;
  scheduler::SchedulerResult<void> add_scheduled_job(scheduler::ScheduledJob, bool) override { return {}; }
  scheduler::SchedulerResult<void> add_scheduled_job_with_recipe(scheduler::ScheduledJob, std::string_view,
                                                                 const fs::path&) override {
    return {};
  }
  scheduler::SchedulerResult<void> schedule_recipe(const fs::path&, std::optional<std::string>) override { return {}; }
  scheduler::SchedulerResult<std::vector<scheduler::ScheduledJob>> list_scheduled_jobs() override {
    scheduler::ScheduledJob job;
    job.id = "nightly";
    job.source = source;
    job.cron = "0 3 * * *";
    return std::vector<scheduler::ScheduledJob>{job};
  }
  scheduler::SchedulerResult<void> remove_scheduled_job(std::string_view, bool) override { return {}; }
  scheduler::SchedulerResult<void> pause_schedule(std::string_view) override { return {}; }
  scheduler::SchedulerResult<void> unpause_schedule(std::string_view) override { return {}; }
  scheduler::SchedulerResult<std::string> run_now(std::string_view) override { return std::string(); }
  scheduler::SchedulerResult<std::vector<std::pair<std::string, session::Session>>> sessions(std::string_view,
                                                                                             std::size_t) override {
    return {};
  }
  scheduler::SchedulerResult<void> update_schedule(std::string_view, std::string_view) override { return {}; }
  scheduler::SchedulerResult<void> kill_running_job(std::string_view) override { return {}; }
  scheduler::SchedulerResult<std::optional<scheduler::RunningJobInfo>> get_running_job_info(std::string_view) override {
    return std::optional<scheduler::RunningJobInfo>();
  }
};

Json recipe(std::string title) {
  return Json{{"title", std::move(title)}, {"description", "d"}, {"instructions", "Summarise the day."}};
}

class RecipeMethodsTest : public fakes::SettingsRootTest {
 protected:
  RecipeMethodsTest() : fakes::SettingsRootTest({"NUVEX_RECIPE_PATH"}), saved_cwd_(fs::current_path()) {
    // The project folders of the library are relative to the working directory.
    fs::current_path(project_.path());
    agent_ = make_agent(nullptr);
  }
  ~RecipeMethodsTest() override { fs::current_path(saved_cwd_); }

  static std::shared_ptr<NuvexAcpAgent> make_agent(std::shared_ptr<scheduler::SchedulerTrait> scheduler) {
    NuvexAcpAgentParts parts;
    parts.scheduler = std::move(scheduler);
    return NuvexAcpAgent::create(std::move(parts));
  }

  static fs::path library() { return config::Paths::config_dir() / "recipes"; }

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

  // A recipe file written behind the agent's back, with its id.
  std::pair<fs::path, std::string> write_outside(std::string_view name) {
    fs::create_directories(library());
    const fs::path file = fs::canonical(library()) / name;
    std::ofstream(file) << "title: Outside\ndescription: d\nprompt: hello\n";
    return {file, recipe::short_id_from_path(file.native())};
  }

  fakes::TempDir project_{"nuvex-recipe-project"};
  fs::path saved_cwd_;
  std::shared_ptr<NuvexAcpAgent> agent_;
};

TEST_F(RecipeMethodsTest, AnEmptyLibraryListsNothingAndLeavesTheIndexEmpty) {
  EXPECT_EQ(ok(kList, Json::object()), (Json{{"recipes", Json::array()}}));
  EXPECT_TRUE(agent_->context().recipe_path_index->paths.empty());
}

TEST_F(RecipeMethodsTest, SavesNameFilesAfterTheTitleAndTheirIdsFindThemWithoutAListing) {
  const Json first = ok(kSave, Json{{"recipe", recipe("My Daily Report")}});
  EXPECT_EQ(first["file_name"], "my-daily-report.yaml");
  EXPECT_EQ(fs::path(first["file_path"].get<std::string>()), library() / "my-daily-report.yaml");
  EXPECT_EQ(first["id"], recipe::short_id_from_path(first["file_path"].get<std::string>()));
  EXPECT_EQ(first.begin().key(), "id");

  const Json second = ok(kSave, Json{{"recipe", recipe("My Daily Report")}});
  EXPECT_EQ(second["file_name"], "my-daily-report-1.yaml");
  EXPECT_NE(second["id"], first["id"]);

  EXPECT_EQ(ok(kSave, Json{{"recipe", recipe("?!...")}})["file_name"], "untitled-recipe.yaml");

  // Saving under an id rewrites that file in place.
  Json changed = recipe("Renamed");
  changed["instructions"] = "Only the highlights.";
  const Json again = ok(kSave, Json{{"recipe", changed}, {"id", first["id"]}});
  EXPECT_EQ(again, first);
  auto stored = recipe::Recipe::from_file_path(first["file_path"].get<std::string>());
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->instructions, "Only the highlights.");

  // Deleted by the id the save answered, no listing in between.
  EXPECT_EQ(ok(kDelete, Json{{"id", first["id"]}}), Json::object());
  EXPECT_FALSE(fs::exists(first["file_path"].get<std::string>()));
  EXPECT_EQ(fails(kDelete, Json{{"id", first["id"]}}),
            invalid_params_with_data("recipe not found: " + first["id"].get<std::string>()));
}

TEST_F(RecipeMethodsTest, RefusedSavesWriteNothing) {
  Json hidden = recipe("Sneaky");
  hidden["prompt"] = "look \xF3\xA0\x81\x81 here";  // U+E0041
  Json no_text = {{"title", "Empty"}, {"description", "d"}};
  struct Case {
    Json params;
    ErrorObject error;
  };
  const std::vector<Case> cases = {
      {Json{{"recipe", hidden}},
       invalid_params_with_data("This recipe contains hidden characters that could be malicious. Please remove them "
                                "before trying to save.")},
      {Json{{"recipe", recipe("Target")}, {"id", "0123456789abcdef"}},
       invalid_params_with_data("recipe not found: 0123456789abcdef")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_EQ(fails(kSave, c.params), c.error);
  }
  const ErrorObject invalid = fails(kSave, Json{{"recipe", no_text}});
  EXPECT_EQ(invalid.code, jsonrpc::kInvalidParams);
  EXPECT_TRUE(invalid.data->get<std::string>().starts_with("recipe: ")) << invalid.data->dump();
  EXPECT_FALSE(fs::exists(library()) && !fs::is_empty(library()));
}

TEST_F(RecipeMethodsTest, AFileAddedOutsideTheAgentIsFoundByItsIdAndTakesASlashCommand) {
  const auto [file, id] = write_outside("outside.yaml");
  EXPECT_EQ(ok(kSlash, Json{{"id", id}, {"slash_command", "/Deploy"}}), Json::object());
  const auto commands = slash_commands::recipe_slash_command::list_commands();
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands[0].command, "deploy");
  EXPECT_EQ(fs::path(commands[0].recipe_path), file);
  EXPECT_EQ(agent_->context().recipe_path_index->paths.at(id), file);

  // Without a command the recipe's command goes.
  EXPECT_EQ(ok(kSlash, Json{{"id", id}}), Json::object());
  EXPECT_TRUE(slash_commands::recipe_slash_command::list_commands().empty());

  EXPECT_EQ(fails(kSlash, Json{{"id", "nope"}}), invalid_params_with_data("recipe not found: nope"));
}

TEST_F(RecipeMethodsTest, ListedEntriesCarryTheirScheduleAndSlashCommandOnlyWhenTheyHaveOne) {
  const auto [scheduled, scheduled_id] = write_outside("scheduled.yaml");
  const auto [plain, plain_id] = write_outside("plain.yaml");
  // The job names the file with a doubled slash: paths match as paths.
  std::string source = scheduled.parent_path().native() + "//scheduled.yaml";
  agent_ = make_agent(std::make_shared<OneJob>(source));
  ASSERT_TRUE(slash_commands::recipe_slash_command::set_recipe_slash_command(scheduled, "ship"));

  const Json listed = ok(kList, Json::object());
  ASSERT_EQ(listed["recipes"].size(), 2u);
  for (const Json& entry : listed["recipes"]) {
    if (entry["id"] == scheduled_id) {
      EXPECT_EQ(entry["schedule_cron"], "0 3 * * *");
      EXPECT_EQ(entry["slash_command"], "ship");
      EXPECT_EQ(entry["file_path"], scheduled.native());
      EXPECT_EQ(entry["recipe"]["title"], "Outside");
    } else {
      EXPECT_EQ(entry["id"], plain_id);
      EXPECT_FALSE(entry.contains("schedule_cron"));
      EXPECT_FALSE(entry.contains("slash_command"));
    }
  }
  EXPECT_EQ(agent_->context().recipe_path_index->paths.size(), 2u);
}

TEST_F(RecipeMethodsTest, TextsAndLinksConvertAndBadOnesAreInvalidParams) {
  const Json parsed =
      ok("_nuvex/unstable/recipes/parse", Json{{"content",
                                                "title: T\ndescription: d\ninstructions: Say {{ who }}\nparameters:\n"
                                                "  - key: who\n    input_type: string\n    requirement: required\n"
                                                "    description: who\n"}});
  EXPECT_EQ(parsed["recipe"]["instructions"], "Say {{ who }}");
  EXPECT_EQ(parsed["recipe"]["parameters"][0]["key"], "who");

  const ErrorObject not_recipe = fails("_nuvex/unstable/recipes/parse", Json{{"content", "- just\n- a list\n"}});
  EXPECT_EQ(not_recipe.code, jsonrpc::kInvalidParams);
  EXPECT_TRUE(not_recipe.data->get<std::string>().starts_with("recipe: ")) << not_recipe.data->dump();

  const ErrorObject not_link = fails("_nuvex/unstable/recipes/decode", Json{{"deeplink", "%%% not a link"}});
  EXPECT_EQ(not_link, invalid_params_with_data("deeplink: Failed to decode recipe deeplink"));

  // A recipe survives the trip through a link unchanged.
  const Json sent = ok("_nuvex/unstable/recipes/parse", Json{{"content", "title: Link\ndescription: d\nprompt: go\n"}});
  const Json link = ok("_nuvex/unstable/recipes/encode", Json{{"recipe", sent["recipe"]}});
  const Json back = ok("_nuvex/unstable/recipes/decode", Json{{"deeplink", link["deeplink"]}});
  EXPECT_EQ(back["recipe"], sent["recipe"]);

  const Json yaml = ok("_nuvex/unstable/recipes/to-yaml", Json{{"recipe", sent["recipe"]}});
  auto reread = recipe::Recipe::from_content(yaml["yaml"].get<std::string>());
  ASSERT_TRUE(reread) << reread.error().message();
  EXPECT_EQ(reread->title, "Link");
}

TEST_F(RecipeMethodsTest, ScanFindsTagCharactersInAnyTextField) {
  Json clean = recipe("Scan");
  Json tagged = clean;
  tagged["instructions"] = "read \xF3\xA0\x80\x81 me";  // U+E0001
  EXPECT_EQ(ok("_nuvex/unstable/recipes/scan", Json{{"recipe", clean}}), (Json{{"has_security_warnings", false}}));
  EXPECT_EQ(ok("_nuvex/unstable/recipes/scan", Json{{"recipe", tagged}}), (Json{{"has_security_warnings", true}}));
}

TEST(RecipeParamsCancelled, CarriesOnlyTheReason) {
  EXPECT_EQ(recipe_params_cancelled_error(), acp_sdk::invalid_params(Json{{"reason", "recipe_params_cancelled"}}));
}

}  // namespace
}  // namespace nuvex::acp
