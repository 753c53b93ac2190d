// Building a terminal session against a real session store under the
// binary's temp settings root, with the openai provider pointed at a loopback
// server. The store is shared by all tests, so each makes its own sessions.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <filesystem>

#include "base/file.hpp"
#include "cli/session/builder.hpp"
#include "core/session/extension_data.hpp"
#include "core/session/session_manager.hpp"
#include "fakes/loopback_server.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::cli {
namespace {

namespace fs = std::filesystem;
using session::SessionType;

class BuildSession : public ::testing::Test {
 protected:
  BuildSession() : server_([](httplib::Server&, const base::CancellationToken&) {}) {
    for (const char* name :
         {"NUVEX_MODE", "NUVEX_CACHE_TTL", "EDIT_MODE", "NUVEX_SYSTEM_PROMPT_FILE_PATH", "NUVEX_DEBUG"})
      unset(name);
    set("NUVEX_PROVIDER", "openai");
    set("NUVEX_MODEL", "gpt-4o");
    set("OPENAI_API_KEY", "test-key");
    set("OPENAI_HOST", server_.origin());
  }

  void set(const char* name, const std::string& value) {
    env_.push_back(std::make_unique<testing::ScopedEnv>(name, value.c_str()));
  }
  void unset(const char* name) { env_.push_back(std::make_unique<testing::ScopedEnv>(name, nullptr)); }

  static session::SessionManager manager() { return *session::SessionManager::instance(); }

  static std::string new_session(SessionType type = SessionType::User, const fs::path& dir = fs::current_path()) {
    auto created = manager().create_session(dir, "CLI Session", type, conversation::NuvexMode::Auto, {});
    EXPECT_TRUE(created) << created.error().message();
    return created->id;
  }

  static session::Session stored(const std::string& id) {
    auto s = manager().get_session(id, false, {});
    EXPECT_TRUE(s) << s.error().message();
    return *s;
  }

  static std::size_t count_of(SessionType type) {
    const std::array types{type};
    return manager().list_sessions_by_types(types, {})->size();
  }

  // The fixture keeps every built session, so that `settle` can wait for
  // their background extension loads: none may outlive the test.
  base::Result<CliSession*> build(SessionBuilderConfig config) {
    auto built = try_build_session(std::move(config));
    if (!built) return std::unexpected(built.error());
    kept_.push_back(std::move(*built));
    return kept_.back().get();
  }

  // Waits for the loads and drops the sessions; what the loads reported
  // (one line per extension that failed to start).
  std::string settle() {
    ::testing::internal::CaptureStderr();
    for (auto& session : kept_) (void)session->ensure_extensions_loaded(false);
    kept_.clear();
    return ::testing::internal::GetCapturedStderr();
  }
  void TearDown() override { settle(); }

  // The extensions named in `report`'s failure lines, in order.
  static std::vector<std::string> failed_names(const std::string& report) {
    std::vector<std::string> names;
    const std::string mark = "Failed to start extension '";
    for (auto at = report.find(mark); at != std::string::npos; at = report.find(mark, at + 1)) {
      const auto start = at + mark.size();
      names.push_back(report.substr(start, report.find('\'', start) - start));
    }
    return names;
  }

  // The text `build_session` shows: the whole chain on one line.
  std::string error_of(SessionBuilderConfig config) {
    auto built = build(std::move(config));
    return built ? "<built>" : built.error().full_message();
  }

  static SessionBuilderConfig quiet_config() {
    SessionBuilderConfig config;
    config.quiet = true;
    return config;
  }

  fakes::LoopbackServer server_;
  std::vector<std::unique_ptr<testing::ScopedEnv>> env_;
  std::vector<std::unique_ptr<CliSession>> kept_;
};

TEST_F(BuildSession, ANewSessionGetsProviderModelAndExtensionList) {
  const std::string id = new_session();
  auto config = quiet_config();
  config.session_id = id;
  config.max_tool_repetitions = 3;
  config.extensions = {"true one", "true two"};
  config.builtins = {"developer"};
  ::testing::internal::CaptureStderr();
  set("EDIT_MODE", "nano");
  auto built = build(config);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Invalid EDIT_MODE specified, defaulting to Emacs\n");
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_EQ((*built)->session_id(), id);
  EXPECT_EQ((*built)->agent()->max_tool_repetitions(), 3u);

  const auto record = stored(id);
  EXPECT_EQ(record.provider_name, "openai");
  ASSERT_TRUE(record.model_config);
  EXPECT_EQ(record.model_config->model_name, "gpt-4o");
  // Two commands of the same program get names from their whole command
  // lines. "developer" starts and is not among the failures (the dropping of
  // a flag's copy of a configured builtin is tested on its own).
  auto names = failed_names(settle());
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(names.end() - 2, names.end()), (std::vector<std::string>{"true_one", "true_two"}));
  EXPECT_EQ(std::count(names.begin(), names.end(), "developer"), 0);

  // Without the profile only the flags count.
  config.session_id = new_session();
  config.no_profile = true;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(build(config));
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed_names(settle()), (std::vector<std::string>{"true_one", "true_two"}));
}

TEST_F(BuildSession, ARecipeSetsTheTemperatureAndIsStored) {
  const std::string id = new_session();
  auto config = quiet_config();
  config.session_id = id;
  recipe::Recipe recipe;
  recipe.title = "t";
  recipe.description = "d";
  recipe.settings.emplace().temperature = 0.5f;
  recipe.extensions.emplace();
  config.recipe = recipe;
  ASSERT_EQ(error_of(config), "<built>");
  const auto record = stored(id);
  EXPECT_EQ(record.recipe, recipe::to_json(recipe));
  ASSERT_TRUE(record.model_config);
  EXPECT_EQ(record.model_config->temperature, 0.5f);
}

TEST_F(BuildSession, NoSessionCreatesAHiddenOneHere) {
  auto config = quiet_config();
  config.no_session = true;
  config.session_id = "ignored";
  auto built = build(config);
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_NE((*built)->session_id(), "ignored");
  const auto record = stored((*built)->session_id());
  EXPECT_EQ(record.session_type, SessionType::Hidden);
  EXPECT_EQ(record.name, "CLI Session");
  EXPECT_EQ(record.working_dir, fs::current_path());
}

TEST_F(BuildSession, ResumeTakesTheNewestUserSessionWithItsStoredModel) {
  fakes::TempDir elsewhere;
  new_session();
  const std::string newest_user = new_session(SessionType::User, elsewhere.path());
  new_session(SessionType::Scheduled);
  new_session(SessionType::Hidden);
  provider_types::ModelConfig model("gpt-4o");
  model.temperature = 0.25f;
  ASSERT_TRUE(manager().update(newest_user).provider_name("openai").model_config(model).apply({}));

  // Resuming it by id reuses its stored configuration instead of building
  // one from the settings.
  auto config = quiet_config();
  config.resume = true;
  config.session_id = newest_user;
  ::testing::internal::CaptureStderr();
  auto by_id = build(config);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(by_id) << by_id.error().message();
  ASSERT_TRUE(stored(newest_user).model_config);
  EXPECT_EQ(stored(newest_user).model_config->temperature, 0.25f);
  // Headless: a warning, and the process stays where it is.
  EXPECT_EQ(err, "Warning: Working directory differs from session (current: " + fs::current_path().native() +
                     ", session: " + elsewhere.path().native() + "). Staying in current directory.\n");

  // Without an id the newest user session is taken.
  config.session_id.reset();
  ::testing::internal::CaptureStderr();
  auto newest = build(config);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(newest) << newest.error().message();
  EXPECT_EQ((*newest)->session_id(), newest_user);
}

TEST_F(BuildSession, ResumeKeepsTheStoredExtensionsEvenWithoutTheProfile) {
  auto config = quiet_config();
  config.session_id = new_session();
  auto agent = agents::Agent::create();
  ASSERT_TRUE(agent);
  ASSERT_TRUE(
      (*agent)->persist_extension_configs({*CliSession::parse_stdio_extension("aa:true x")}, *config.session_id));

  config.no_profile = true;
  config.resume = true;
  ::testing::internal::CaptureStderr();
  auto resumed = build(config);
  ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(resumed) << resumed.error().message();
  EXPECT_EQ(failed_names(settle()), std::vector<std::string>{"aa"});
}

TEST_F(BuildSession, AResumedProviderThatIsNotSetUpFallsBackToTheConfiguredOne) {
  const std::string id = new_session();
  ASSERT_TRUE(manager().update(id).provider_name("xai").model_config(provider_types::ModelConfig("grok-x")).apply({}));
  unset("XAI_API_KEY");
  auto config = quiet_config();
  config.resume = true;
  config.session_id = id;
  ::testing::internal::CaptureStderr();
  auto built = build(config);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(built) << built.error().message();
  EXPECT_TRUE(err.starts_with("Warning: Could not create the session's original provider 'xai' (")) << err;
  EXPECT_NE(err.find("). Falling back to the default provider 'openai'.\n"), std::string::npos) << err;
  EXPECT_EQ(stored(id).provider_name, "openai");
  EXPECT_EQ(stored(id).model_config->model_name, "gpt-4o");

  // With the provider named on the command line there is no fallback.
  config.provider = "xai";
  config.model = "grok-x";
  EXPECT_TRUE(error_of(config).starts_with("Error ")) << error_of(config);
}

TEST_F(BuildSession, AHeadlessRunClampsThePromptCacheLifetime) {
  set("NUVEX_CACHE_TTL", "1h");
  auto config = quiet_config();
  config.session_id = new_session();
  ASSERT_EQ(error_of(config), "<built>");
  const auto record = stored(*config.session_id);
  ASSERT_TRUE(record.model_config);
  EXPECT_EQ(record.model_config->cache_ttl(), "5m");
}

TEST_F(BuildSession, FailuresNameTheirCause) {
  const std::string id = new_session();
  struct Case {
    std::string what;
    std::function<void(SessionBuilderConfig&)> setup;
    std::string error;
  };
  const Case cases[] = {
      {"resume with nothing stored of type user", [](SessionBuilderConfig& c) { c.resume = true; },
       "Cannot resume - no previous sessions found"},
      {"resume of an unknown id",
       [](SessionBuilderConfig& c) {
         c.resume = true;
         c.session_id = "20990101_1";
       },
       "Cannot resume session 20990101_1 - no such session exists"},
      {"two extensions named alike",
       [&](SessionBuilderConfig& c) {
         c.session_id = id;
         c.extensions = {"aa:true x", "AA:true y"};
       },
       "Failed to collect extensions: invalid config: extension name 'aa' is already in use"},
  };
  // With only hidden sessions stored, resuming finds nothing.
  constexpr std::array users{SessionType::User};
  const auto listed = manager().list_sessions_by_types(users, {});
  ASSERT_TRUE(listed);
  for (const auto& s : *listed) ASSERT_TRUE(manager().update(s.id).session_type(SessionType::Hidden).apply({}));
  for (const auto& c : cases) {
    auto config = quiet_config();
    c.setup(config);
    EXPECT_EQ(error_of(config), c.error) << c.what;
  }

  set("NUVEX_SYSTEM_PROMPT_FILE_PATH", "/nonexistent/prompt.md");
  auto config = quiet_config();
  config.session_id = id;
  EXPECT_TRUE(error_of(config).starts_with("Failed to read system prompt file '/nonexistent/prompt.md': "))
      << error_of(config);
  // The file kit's error stays the cause, its code readable.
  auto built = build(config);
  ASSERT_FALSE(built);
  EXPECT_EQ(built.error().message(), "Failed to read system prompt file '/nonexistent/prompt.md'");
  EXPECT_EQ(base::file_error_code(built.error()), std::errc::no_such_file_or_directory);
}

TEST_F(BuildSession, WithoutAProviderNothingIsCreated) {
  unset("NUVEX_PROVIDER");
  auto config = quiet_config();
  config.no_session = true;
  const std::size_t hidden = count_of(SessionType::Hidden);
  EXPECT_EQ(error_of(config), "No provider configured. Run 'nuvex configure' first.");
  EXPECT_EQ(count_of(SessionType::Hidden), hidden);

  // An override the registry does not know fails with the registry's text.
  set("NUVEX_PROVIDER", "openai");
  config.provider = "no-such-provider";
  EXPECT_NE(error_of(config), "<built>");
  EXPECT_EQ(count_of(SessionType::Hidden), hidden);
}

}  // namespace
}  // namespace nuvex::cli
