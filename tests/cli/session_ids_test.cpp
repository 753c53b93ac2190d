// Which stored session a command works on, and what `run` hands the session
// builder.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/log.hpp"
#include "cli/cli.hpp"
#include "cli/entry.hpp"
#include "cli/run_command.hpp"
#include "cli/session_id.hpp"
#include "core/doctor/doctor.hpp"
#include "core/session/session_manager.hpp"
#include "core/turn/execute_commands.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "store/config/paths.hpp"

namespace nuvex::cli {
namespace {

Identifier by_name(std::string name) {
  Identifier id;
  id.name = std::move(name);
  return id;
}
Identifier by_id(std::string session_id) {
  Identifier id;
  id.session_id = std::move(session_id);
  return id;
}
Identifier by_path(std::filesystem::path path) {
  Identifier id;
  id.path = std::move(path);
  return id;
}

TEST(RunSessionConfig, AHeadlessRunGetsEveryOption) {
  Command::Run run;
  run.identifier = by_name("proj");
  run.run_behavior.stats = true;
  run.run_behavior.scheduled_job_id = "job-1";
  run.session_opts = {true, 3, 5, "box"};
  run.extension_opts = {{"npx srv"}, {{"http://127.0.0.1:9/mcp", 30}}, {"developer,memory"}, true};
  run.output_opts = {true, "json"};
  run.model_opts = {"openai", "gpt-4o"};

  SessionBuilderConfig expected;
  expected.extensions = {"npx srv"};
  expected.streamable_http_extensions = {{"http://127.0.0.1:9/mcp", 30}};
  expected.builtins = {"developer,memory"};
  expected.no_profile = true;
  expected.output_format = "json";
  expected.quiet = true;
  expected.session_id = "20250101_1";
  expected.additional_system_prompt = "be brief";
  expected.provider = "openai";
  expected.model = "gpt-4o";
  expected.scheduled_job_id = "job-1";
  expected.stats = true;
  expected.container = "box";
  expected.max_tool_repetitions = 3;
  expected.max_turns = 5;
  expected.debug = true;
  EXPECT_EQ(run_session_config(run, "20250101_1", "be brief", std::nullopt), expected);

  Command::Run resumed;
  resumed.run_behavior.resume = true;
  resumed.run_behavior.interactive = true;
  resumed.run_behavior.no_session = true;
  SessionBuilderConfig interactive;
  interactive.resume = true;
  interactive.interactive = true;
  interactive.no_session = true;
  EXPECT_EQ(run_session_config(resumed, std::nullopt, std::nullopt, std::nullopt), interactive);
}

// Start-up hands `/doctor` the provider check that lives above the agent.
TEST(StartUp, InstallsTheDoctorsProviderCheck) {
  fakes::SettingsRoot settings;
  std::string program = "nuvex", command = "completion", shell = "bash";
  char* argv[] = {program.data(), command.data(), shell.data(), nullptr};
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(run(3, argv));
  ::testing::internal::GetCapturedStdout();
  auto installed = turn::set_working_provider_check({});
  using Check = decltype(&doctor::ensure_working_provider);
  ASSERT_NE(installed.target<Check>(), nullptr);
  EXPECT_EQ(*installed.target<Check>(), &doctor::ensure_working_provider);
}

class SessionIds : public fakes::SettingsRootTest {};

TEST_F(SessionIds, ResolutionAndItsErrors) {
  using conversation::NuvexMode;
  auto error_of = [](const base::Result<std::optional<std::string>>& r) {
    return r ? std::string("<ok>") : r.error().message();
  };
  // The id, "<none>" or "<error: ...>".
  auto id_of = [](const base::Result<std::optional<std::string>>& r) {
    return r ? r->value_or("<none>") : "<error: " + r.error().message() + ">";
  };
  EXPECT_EQ(error_of(get_or_create_session_id(std::nullopt, true, false, NuvexMode::Auto)),
            "No session found to resume");
  EXPECT_EQ(error_of(get_or_create_session_id(by_id("s"), false, false, NuvexMode::Auto)),
            "Cannot use --session-id without --resume");
  EXPECT_EQ(error_of(get_or_create_session_id(by_name("zz"), true, false, NuvexMode::Auto)),
            "No session found with name 'zz'");
  EXPECT_EQ(error_of(get_or_create_session_id(Identifier{}, true, false, NuvexMode::Auto)), "Invalid identifier");
  EXPECT_EQ(error_of(get_or_create_session_id(by_path("/"), true, false, NuvexMode::Auto)),
            "Could not extract session ID from path: \"/\"");
  EXPECT_EQ(id_of(get_or_create_session_id(by_path("/a/20250101_3.jsonl"), true, false, NuvexMode::Auto)),
            "20250101_3");
  EXPECT_EQ(id_of(get_or_create_session_id(std::nullopt, true, true, NuvexMode::Auto)), "<none>");
  EXPECT_EQ(lookup_session_id(by_path("x/a.b.c")).value_or(""), "a.b");
  EXPECT_EQ(lookup_session_id(Identifier{}).error().message(), "No identifier provided");

  // Two sessions named "x": the newer wins; a name equal to an id finds it.
  auto older = get_or_create_session_id(by_name("x"), false, false, NuvexMode::Auto);
  auto newer = get_or_create_session_id(by_name("x"), false, false, NuvexMode::Auto);
  ASSERT_TRUE(older && newer);
  EXPECT_EQ(id_of(get_or_create_session_id(by_name("x"), true, false, NuvexMode::Auto)), id_of(newer));
  EXPECT_EQ(id_of(get_or_create_session_id(by_name(**older), true, false, NuvexMode::Auto)), id_of(older));
  // Resuming without an identifier takes the newest user session.
  EXPECT_EQ(id_of(get_or_create_session_id(std::nullopt, true, false, NuvexMode::Auto)), id_of(newer));
  // Without resume a path is ignored and the session gets the default name.
  auto with_path = get_or_create_session_id(by_path("/a/b.jsonl"), false, false, NuvexMode::Auto);
  ASSERT_TRUE(with_path && *with_path);
  EXPECT_NE(**with_path, "b");
}

}  // namespace
}  // namespace nuvex::cli
