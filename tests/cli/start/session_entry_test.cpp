// The roads that build a terminal session hand a recording session entry
// the documented options, and `run` logs the start and end of a headless run.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/log.hpp"
#include "cli/cli.hpp"
#include "cli/entry.hpp"
#include "cli/session/session_entry.hpp"
#include "cli/session_id.hpp"
#include "core/agents/execute_commands.hpp"
#include "core/doctor/doctor.hpp"
#include "core/session/session_manager.hpp"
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

struct Recording {
  std::vector<SessionBuilderConfig> configs;
  std::vector<std::string> calls;
  base::Result<void> outcome;
  std::int32_t total_tokens = 0;
};

class RecordingSession : public TerminalSession {
 public:
  explicit RecordingSession(Recording& r) : r_(r) {}
  base::Result<void> interactive(std::optional<std::string> first_input) override {
    r_.calls.push_back("interactive:" + first_input.value_or("<none>"));
    return r_.outcome;
  }
  base::Result<void> headless(std::string prompt) override {
    r_.calls.push_back("headless:" + prompt);
    return r_.outcome;
  }
  base::Result<session::Session> get_session() override {
    session::Session s;
    s.usage.total_tokens = r_.total_tokens;
    s.message_count = 2;
    return s;
  }

 private:
  Recording& r_;
};

class SessionEntry : public fakes::SettingsRootTest {
 protected:
  SessionEntry() {
    previous_ = set_session_builder([this](SessionBuilderConfig config) -> std::unique_ptr<TerminalSession> {
      recording_.configs.push_back(std::move(config));
      return std::make_unique<RecordingSession>(recording_);
    });
  }
  ~SessionEntry() override { set_session_builder(std::move(previous_)); }

  static std::vector<session::Session> stored_sessions() {
    auto manager = session::SessionManager::instance();
    if (!manager) return {};
    auto list = manager->list_sessions(base::CancellationToken());
    return list ? *list : std::vector<session::Session>{};
  }

  // "message: field=value ..." of the command line's own records.
  static std::vector<std::string> cli_events(const base::log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records()) {
      if (r.target != kCliTarget) continue;
      std::string line = r.message + ":";
      for (const auto& [k, v] : r.fields)
        if (k != "duration_ms" && !k.ends_with("session_duration_ms")) line += " " + k + "=" + v;
      out.push_back(line);
    }
    return out;
  }

  static Cli run_cli(Command::Run run) { return Cli{Command{std::move(run)}}; }

  Recording recording_{{}, {}, {}, 0};
  SessionBuilder previous_;
};

TEST_F(SessionEntry, AHeadlessRunGetsEveryOption) {
  Command::Run run;
  run.input_opts.input_text = "hello";
  run.input_opts.system = "be brief";
  run.identifier = by_name("proj");
  run.run_behavior.stats = true;
  run.run_behavior.scheduled_job_id = "job-1";
  run.session_opts = {true, 3, 5, "box"};
  run.extension_opts = {{"npx srv"}, {{"http://127.0.0.1:9/mcp", 30}}, {"developer,memory"}, true};
  run.output_opts = {true, "json"};
  run.model_opts = {"openai", "gpt-4o"};
  recording_.total_tokens = 42;

  base::log::Capture capture;
  ASSERT_TRUE(dispatch(run_cli(run)));

  const auto sessions = stored_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].name, "proj");
  EXPECT_TRUE(sessions[0].user_set_name);
  EXPECT_EQ(sessions[0].working_dir, std::filesystem::current_path());

  SessionBuilderConfig expected;
  expected.extensions = {"npx srv"};
  expected.streamable_http_extensions = {{"http://127.0.0.1:9/mcp", 30}};
  expected.builtins = {"developer,memory"};
  expected.no_profile = true;
  expected.output_format = "json";
  expected.quiet = true;
  expected.session_id = sessions[0].id;
  expected.additional_system_prompt = "be brief";
  expected.provider = "openai";
  expected.model = "gpt-4o";
  expected.scheduled_job_id = "job-1";
  expected.stats = true;
  expected.container = "box";
  expected.max_tool_repetitions = 3;
  expected.max_turns = 5;
  expected.debug = true;
  ASSERT_EQ(recording_.configs.size(), 1u);
  EXPECT_EQ(recording_.configs[0], expected);
  EXPECT_EQ(recording_.calls, std::vector<std::string>{"headless:hello"});
  EXPECT_EQ(cli_events(capture),
            (std::vector<std::string>{
                "CLI command executed: monotonic_counter.nuvex.cli_commands=1 command=run",
                "Headless session started: monotonic_counter.nuvex.session_starts=1 session_type=run interactive=false",
                "Session completed: monotonic_counter.nuvex.session_completions=1 session_type=run exit_type=normal "
                "total_tokens=42 message_count=2",
                "Session duration: session_type=run",
                "Session tokens: monotonic_counter.nuvex.session_tokens=42 session_type=run",
            }));
}

TEST_F(SessionEntry, AFailedHeadlessRunIsLoggedAndReturned) {
  recording_.outcome = base::fail("model unreachable");
  Command::Run run;
  run.input_opts.input_text = "hi";
  run.run_behavior.no_session = true;
  base::log::Capture capture;
  auto result = dispatch(run_cli(run));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "model unreachable");
  EXPECT_TRUE(stored_sessions().empty());
  ASSERT_EQ(recording_.configs.size(), 1u);
  EXPECT_EQ(recording_.configs[0].session_id, std::nullopt);
  EXPECT_TRUE(recording_.configs[0].no_session);
  const auto events = cli_events(capture);
  // No tokens used: no "Session tokens".
  EXPECT_EQ(events.size(), 4u);
  EXPECT_NE(events[2].find("exit_type=error"), std::string::npos) << events[2];
}

TEST_F(SessionEntry, InteractiveRunsResumeAndDoctor) {
  Command::Run run;
  run.input_opts.input_text = "first";
  run.identifier = by_id("20250101_7");
  run.run_behavior.resume = true;
  run.run_behavior.interactive = true;
  base::log::Capture capture;
  ASSERT_TRUE(dispatch(run_cli(run)));
  ASSERT_TRUE(dispatch(Cli{Command{Command::Doctor{}}}));

  ASSERT_EQ(recording_.configs.size(), 2u);
  SessionBuilderConfig resumed;
  resumed.session_id = "20250101_7";
  resumed.resume = true;
  resumed.interactive = true;
  EXPECT_EQ(recording_.configs[0], resumed);
  SessionBuilderConfig doctor;
  doctor.no_session = true;
  doctor.interactive = true;
  EXPECT_EQ(recording_.configs[1], doctor);
  EXPECT_EQ(recording_.calls, (std::vector<std::string>{"interactive:first", "interactive:/doctor"}));
  // The interactive road of `run` logs no headless start or completion.
  EXPECT_EQ(cli_events(capture),
            (std::vector<std::string>{"CLI command executed: monotonic_counter.nuvex.cli_commands=1 command=run",
                                      "CLI command executed: monotonic_counter.nuvex.cli_commands=1 command=doctor"}));
  // A given session id is not looked up.
  EXPECT_TRUE(stored_sessions().empty());
}

// Start-up hands `/doctor` the provider check that lives above the agent.
TEST_F(SessionEntry, StartUpInstallsTheDoctorsProviderCheck) {
  std::string program = "nuvex", command = "doctor";
  char* argv[] = {program.data(), command.data(), nullptr};
  ASSERT_TRUE(run(2, argv));
  EXPECT_EQ(recording_.calls, std::vector<std::string>{"interactive:/doctor"});
  auto installed = agents::set_working_provider_check({});
  using Check = decltype(&doctor::ensure_working_provider);
  ASSERT_NE(installed.target<Check>(), nullptr);
  EXPECT_EQ(*installed.target<Check>(), &doctor::ensure_working_provider);
}

TEST_F(SessionEntry, TheDefaultRoadStartsANewSessionWithTheConfiguredMode) {
  fakes::write_file(config::Paths::config_dir() / "config.yaml", "NUVEX_MODE: chat\n");
  ASSERT_TRUE(dispatch(Cli{}));
  const auto sessions = stored_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].name, "CLI Session");
  EXPECT_FALSE(sessions[0].user_set_name);
  EXPECT_EQ(sessions[0].nuvex_mode, conversation::NuvexMode::Chat);
  SessionBuilderConfig expected;
  expected.session_id = sessions[0].id;
  expected.interactive = true;
  ASSERT_EQ(recording_.configs.size(), 1u);
  EXPECT_EQ(recording_.configs[0], expected);
  EXPECT_EQ(recording_.calls, std::vector<std::string>{"interactive:<none>"});
}

TEST_F(SessionEntry, AnUnreadableModeFallsBackToAuto) {
  fakes::write_file(config::Paths::config_dir() / "config.yaml", "NUVEX_MODE: sometimes\n");
  ASSERT_TRUE(dispatch(Cli{}));
  const auto sessions = stored_sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].nuvex_mode, conversation::NuvexMode::Auto);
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
