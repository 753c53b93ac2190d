// The first-time setup: the browser sign-ups against a fake gateway and a
// fake model host, the manual path through the provider dialog, and what is
// left on disk after each outcome.

#include "cli/commands/configure/first_time_setup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <list>
#include <string>
#include <vector>

#include "cli/commands/configure/openai_dialog_script.hpp"
#include "base/yaml.hpp"
#include "fakes/fake_provider_server.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/scripted_openai_server.hpp"
#include "fakes/scripted_prompter.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/signup_host.hpp"
#include "platform/browser.hpp"
#include "store/config/config.hpp"
#include "store/config/extensions.hpp"
#include "store/config/signup.hpp"
#include "term/style.hpp"

namespace nuvex::cli::configure {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScriptedPrompter;

struct Printed {
  std::string out, err;
};

// The entry a passed manual configuration leaves in config.yaml.
const base::Json kDefaultDeveloper = {{"enabled", true},      {"type", "builtin"},   {"name", "developer"},
                                      {"description", "default"}, {"display_name", "Developer"},
                                      {"timeout", 300},       {"bundled", true}};

class FirstTimeSetupTest : public fakes::SettingsRootTest {
 protected:
  FirstTimeSetupTest()
      : fakes::SettingsRootTest({"NUVEX_PROVIDER", "NUVEX_MODEL", "NUVEX_MODE", "NUVEX_TELEMETRY_OFF",
                                 "NUVEX_TELEMETRY_ENABLED", "OPENROUTER_SIGNUP_HOST", "TETRATE_SIGNUP_HOST",
                                 "OPENROUTER_HOST", "OPENROUTER_API_KEY", "TETRATE_API_KEY", "TETRATE_HOST", "OPENAI_API_KEY",
                                 "OPENAI_HOST", "OPENAI_BASE_PATH", "OPENAI_BASE_URL", "NUVEX_TOOLSHIM"}) {}
  void TearDown() override { platform::set_browser_opener({}); }

  static const config::Config& config() { return config::Config::global(); }
  static bool config_file_exists() { return fs::exists(config().path()); }
  static std::string config_text() { return config_file_exists() ? fakes::read_file(config().path()) : ""; }
  // The "developer" entry as config.yaml itself holds it.
  static base::Json developer_in_file() {
    auto values = base::yaml_to_json(config_text());
    if (!values || !values->contains("extensions") || !(*values)["extensions"].contains("developer")) return nullptr;
    return (*values)["extensions"]["developer"];
  }
  static std::optional<config::ExtensionEntry> developer() {
    for (auto& entry : config::extensions::get_all_extensions())
      if (entry.config.name() == "developer") return entry;
    return std::nullopt;
  }

  // The gateway and the model host the OpenRouter provider talks to.
  void serve_openrouter(int chat_status = 200) {
    env_.emplace_back("OPENROUTER_SIGNUP_HOST", gateway_.server.origin().c_str());
    env_.emplace_back("TETRATE_SIGNUP_HOST", gateway_.server.origin().c_str());
    env_.emplace_back("OPENROUTER_HOST", models_.origin().c_str());
    models_.route("POST", "/api/v1/chat/completions",
                  {chat_status == 200
                       ? fakes::FakeReply::sse(fakes::chat_event("Configuration test successful!") + fakes::kChatEnd)
                       : fakes::FakeReply::json(chat_status, {{"error", {{"message", "denied"}}}})});
  }

  config::SignupOptions signup(std::chrono::milliseconds timeout = 30s) const {
    return {.openrouter_callback_port = fakes::free_port(), .callback_timeout = timeout};
  }

  template <class F>
  static Printed printed(F&& run) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    run();
    Printed p;
    p.out = ::testing::internal::GetCapturedStdout();
    p.err = ::testing::internal::GetCapturedStderr();
    return p;
  }

  fakes::FakeGateway gateway_;
  fakes::FakeProviderServer models_;
  std::list<testing::ScopedEnv> env_;
};

TEST_F(FirstTimeSetupTest, AnOpenRouterLoginStoresTheKeyTestsItAndEnablesTheDeveloperExtension) {
  serve_openrouter();
  fakes::FakeBrowser browser;
  browser.install();
  ScriptedPrompter prompter;
  prompter.then("Share anonymous usage data", true)
      .then("How would you like to set up your provider?", std::string("openrouter"))
      .then("Which nuvex mode", std::string("smart_approve"));
  base::Result<void> done;
  const auto p = printed([&] { done = handle_first_time_setup(prompter, config(), signup()); });
  browser.join();
  ASSERT_TRUE(done) << done.error().full_message();
  EXPECT_EQ(prompter.unused(), 0u);

  const auto* ways = prompter.last("How would you like to set up your provider?");
  ASSERT_NE(ways, nullptr);
  ASSERT_EQ(ways->items.size(), 3u);
  EXPECT_EQ(ways->items[0], (SelectItem{"openrouter", "OpenRouter Login (Recommended)",
                                        "Sign in with OpenRouter to automatically configure models"}));
  EXPECT_EQ(ways->items[1], (SelectItem{"tetrate", "Tetrate Agent Router Service Login",
                                        "Sign in with Tetrate Agent Router Service to automatically configure models"}));
  EXPECT_EQ(ways->items[2].value, "manual");

  EXPECT_EQ(prompter.texts("intro"),
            (std::vector<std::string>{term::paint(term::Style{}.black().on(term::Color::Cyan), " nuvex-configure "),
                                      term::paint(term::Style{}.black().on(term::Color::Cyan), " nuvex-mode ")}));
  EXPECT_EQ(prompter.texts("outro"),
            (std::vector<std::string>{"OpenRouter setup complete! You can now use nuvex.",
                                      "Set to Smart Approve Mode - modifications require approval"}));
  EXPECT_NE(p.out.find("Welcome to nuvex! Let's get you set up.\n  you can rerun this command later to update your "
                       "configuration\n\n"),
            std::string::npos);
  EXPECT_NE(p.out.find("\nAuthentication complete!\n\nConfiguring OpenRouter...\n✓ OpenRouter configuration "
                       "complete\n✓ Models configured successfully\n\nTesting configuration...\n✓ Configuration test "
                       "passed!\n"),
            std::string::npos)
      << p.out;
  // The platform extensions, developer among them, are on from the start.
  EXPECT_EQ(p.out.find("✓ Developer extension enabled"), std::string::npos);

  EXPECT_EQ(*config().get_nuvex_provider(), "openrouter");
  EXPECT_EQ(*config().get_nuvex_model(), "anthropic/claude-sonnet-4");
  EXPECT_EQ(*config().get_secret<std::string>("OPENROUTER_API_KEY"), "sk-gateway-key");
  EXPECT_EQ(*config().get_param<bool>("NUVEX_TELEMETRY_ENABLED"), true);
  EXPECT_EQ(*config().get_param<std::string>("NUVEX_MODE"), "smart_approve");
  const auto entry = developer();
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->enabled);

  const auto chats = models_.seen("POST", "/api/v1/chat/completions");
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].json.value("model", ""), "anthropic/claude-sonnet-4");
  EXPECT_NE(chats[0].body.find("You are nuvex, an AI assistant."), std::string::npos);
  EXPECT_NE(chats[0].body.find("Say 'Configuration test successful!'"), std::string::npos);
  for (const std::string& text : {p.out, p.err, config_text()}) {
    EXPECT_EQ(text.find("sk-gateway-key"), std::string::npos);
    EXPECT_EQ(text.find(fakes::FakeGateway::kCode), std::string::npos);
  }
}

// The consent answer given just before is kept, so the next run does not ask
// it again.
TEST_F(FirstTimeSetupTest, AFailedLoginIsReportedAndLeavesTheFilesAsTheyWereAfterTheConsent) {
  serve_openrouter();
  struct Case {
    const char* name;
    int exchange_status;
    bool browse;
    std::chrono::milliseconds timeout;
    const char* reported;
  };
  const Case cases[] = {
      {"refused exchange", 500, true, 30s, "Failed to exchange code: 500 Internal Server Error - no key today"},
      {"no callback", 200, false, 300ms, "Authentication timeout - please try again"},
  };
  for (const auto& c : cases) {
    fs::remove(config().path());
    gateway_.reply_status = c.exchange_status;
    gateway_.reply_body = c.exchange_status == 200 ? gateway_.reply_body : "no key today";
    fakes::FakeBrowser browser;
    if (c.browse) {
      browser.install();
    } else {
      // The browser cannot be opened: the URL is shown and the wait goes on.
      platform::set_browser_opener([](std::string_view) -> base::Result<void> { return base::fail("no display"); });
    }
    ScriptedPrompter prompter;
    prompter.then("Share anonymous usage data", false)
        .then("How would you like to set up your provider?", std::string("openrouter"));
    base::Result<void> done;
    const auto p = printed([&] { done = handle_first_time_setup(prompter, config(), signup(c.timeout)); });
    browser.join();
    ASSERT_TRUE(done) << c.name << ": " << done.error().full_message();
    EXPECT_EQ(prompter.unused(), 0u) << c.name << ": no mode question";
    EXPECT_EQ(prompter.texts("intro").size(), 1u) << c.name;
    EXPECT_NE(p.out.find(std::string("\n  Error OpenRouter authentication failed: ") + c.reported +
                         " \n  Please try again or use manual configuration\n"),
              std::string::npos)
        << c.name << ": " << p.out;
    EXPECT_EQ(config_text(), "NUVEX_TELEMETRY_ENABLED: false\n") << c.name;
    EXPECT_FALSE(fs::exists(root() / "config" / "secrets.yaml")) << c.name;
    if (c.exchange_status != 200) {
      EXPECT_NE(p.err.find("Token exchange failed!\nStatus: 500 Internal Server Error\nError response: no key today\n"),
                std::string::npos)
          << p.err;
    } else {
      EXPECT_NE(p.err.find("Failed to open browser automatically: no display"), std::string::npos) << p.err;
      EXPECT_NE(p.out.find("Please open this URL manually: "), std::string::npos);
    }
  }
}

// The gateway's refusal reaches the report as its text, without the
// terminal controls it carried.
TEST_F(FirstTimeSetupTest, AFailedLoginIsReportedWithoutTheGatewaysTerminalControls) {
  serve_openrouter();
  gateway_.reply_status = 500;
  gateway_.reply_body = "no \x1b]0;PWNTITLE\akey\x1b[2J today";
  fakes::FakeBrowser browser;
  browser.install();
  ScriptedPrompter prompter;
  prompter.then("Share anonymous usage data", false)
      .then("How would you like to set up your provider?", std::string("openrouter"));
  base::Result<void> done;
  const auto p = printed([&] { done = handle_first_time_setup(prompter, config(), signup()); });
  browser.join();
  ASSERT_TRUE(done) << done.error().full_message();
  EXPECT_NE(p.out.find("authentication failed: Failed to exchange code: 500 Internal Server Error - no key today \n"),
            std::string::npos)
      << p.out;
  EXPECT_EQ(p.out.find("PWNTITLE"), std::string::npos) << p.out;
  EXPECT_NE(p.err.find("Error response: no key today\n"), std::string::npos) << p.err;
  EXPECT_EQ(p.err.find("PWNTITLE"), std::string::npos) << p.err;
}

TEST_F(FirstTimeSetupTest, AnEnabledDeveloperExtensionIsKeptAndADisabledOneReplaced) {
  serve_openrouter();
  for (const bool enabled : {true, false}) {
    ASSERT_TRUE(config::extensions::set_extension({enabled, config::ExtensionConfig::default_config()}).has_value());
    fakes::FakeBrowser browser;
    browser.install();
    ScriptedPrompter prompter;
    base::Result<void> done;
    const auto p = printed([&] { done = handle_openrouter_auth(prompter, signup()); });
    browser.join();
    ASSERT_TRUE(done) << done.error().full_message();
    const auto entry = developer();
    ASSERT_TRUE(entry);
    EXPECT_TRUE(entry->enabled);
    EXPECT_EQ(developer_in_file().value("type", ""), enabled ? "builtin" : "platform");
    if (!enabled) {
      EXPECT_EQ(developer_in_file().value("description", ""), "Developer extension");
    }
    EXPECT_EQ(p.out.find("✓ Developer extension enabled") != std::string::npos, !enabled) << p.out;
  }
}

TEST_F(FirstTimeSetupTest, AFailedProviderTestKeepsTheLoginButEnablesNothing) {
  serve_openrouter(401);
  fakes::FakeBrowser browser;
  browser.install();
  ScriptedPrompter prompter;
  base::Result<void> done;
  const auto p = printed([&] { done = handle_openrouter_auth(prompter, signup()); });
  browser.join();
  ASSERT_TRUE(done) << done.error().full_message();
  EXPECT_NE(p.err.find("⚠️  Configuration test failed: "), std::string::npos) << p.err;
  EXPECT_NE(p.err.find("Your settings have been saved, but there may be an issue with the connection.\n"),
            std::string::npos);
  EXPECT_EQ(*config().get_nuvex_provider(), "openrouter");
  EXPECT_EQ(p.out.find("✓ Configuration test passed!"), std::string::npos);
  EXPECT_EQ(p.out.find("✓ Developer extension enabled"), std::string::npos);
  EXPECT_TRUE(prompter.texts("outro").empty());
}

TEST_F(FirstTimeSetupTest, ATetrateLoginStoresItsKeyAndTestsTheProvider) {
  serve_openrouter();
  env_.emplace_back("TETRATE_HOST", models_.origin().c_str());
  models_.route("GET", "/v1/models", {fakes::FakeReply::json(200, {{"data", {{{"id", "claude-haiku-4-5"}}}}})});
  fakes::FakeBrowser browser;
  browser.install();
  ScriptedPrompter prompter;
  base::Result<void> done;
  const auto p = printed([&] { done = handle_tetrate_auth(prompter, signup()); });
  browser.join();
  ASSERT_TRUE(done) << done.error().full_message();
  EXPECT_NE(p.out.find("Opening browser for Tetrate Agent Router Service authentication...\n"), std::string::npos);
  EXPECT_NE(p.out.find("\nConfiguring Tetrate Agent Router Service...\n✓ Tetrate Agent Router Service configuration "
                       "complete\n✓ Models configured successfully\n\nTesting configuration...\n✓ Configuration test "
                       "passed!\n"),
            std::string::npos)
      << p.out << p.err;
  EXPECT_EQ(*config().get_secret<std::string>("TETRATE_API_KEY"), "sk-gateway-key");
  EXPECT_EQ(*config().get_nuvex_provider(), "tetrate");
  EXPECT_EQ(*config().get_nuvex_model(), "claude-haiku-4-5");
  EXPECT_EQ(prompter.texts("outro"),
            std::vector<std::string>{"Tetrate Agent Router Service setup complete! You can now use nuvex."});
  // The router's model list is the test, asked with the new key.
  const auto listed = models_.seen("GET", "/v1/models");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].header("Authorization"), "Bearer sk-gateway-key");
}

TEST_F(FirstTimeSetupTest, AManualConfigurationThatPassesWritesTheDeveloperEntryAndAsksTheMode) {
  fakes::ScriptedOpenAiServer server({fakes::OpenAiReply::text("sunny")});
  server.serve_models({fakes::OpenAiReply::models({"fake-model-a"})});
  ScriptedPrompter prompter;
  prompter.then("Share anonymous usage data", true)
      .then("How would you like to set up your provider?", std::string("manual"));
  script_openai_dialog(prompter, server.origin(), "fake-model-a");
  prompter.then("Which nuvex mode", std::string("auto"));
  base::Result<void> done;
  const auto p = printed([&] { done = handle_first_time_setup(prompter, config()); });
  ASSERT_TRUE(done) << done.error().full_message();
  EXPECT_EQ(prompter.unused(), 0u);
  EXPECT_NE(p.out.find("\n  Tip: Run 'nuvex configure' again to adjust your config or add extensions\n"),
            std::string::npos)
      << p.out;
  EXPECT_EQ(prompter.texts("log:info").back(),
            "nuvex mode controls whether nuvex uses tools freely or asks for your approval first.\nAuto is the "
            "default. You can change it later in 'nuvex configure' > nuvex settings.");
  // The built-in default as the setup wrote it, though the mode was stored
  // after it.
  EXPECT_EQ(developer_in_file(), kDefaultDeveloper) << config_text();
  EXPECT_EQ(*config().get_nuvex_provider(), "openai");
  EXPECT_EQ(*config().get_param<std::string>("NUVEX_MODE"), "auto");
  EXPECT_EQ(config_text().find("sk-test-secret"), std::string::npos);
}

// With the mode set in the environment nothing is written after the entry.
TEST_F(FirstTimeSetupTest, AManualConfigurationWritesTheDefaultBuiltinDeveloperEntry) {
  env_.emplace_back("NUVEX_MODE", "auto");
  fakes::ScriptedOpenAiServer server({fakes::OpenAiReply::text("sunny")});
  server.serve_models({fakes::OpenAiReply::models({"fake-model-a"})});
  ScriptedPrompter prompter;
  prompter.then("Share anonymous usage data", true)
      .then("How would you like to set up your provider?", std::string("manual"));
  script_openai_dialog(prompter, server.origin(), "fake-model-a");
  base::Result<void> done;
  printed([&] { done = handle_first_time_setup(prompter, config()); });
  ASSERT_TRUE(done) << done.error().full_message();
  EXPECT_EQ(prompter.unused(), 0u);
  EXPECT_EQ(developer_in_file(), kDefaultDeveloper) << config_text();
}

// The consent answer given a moment before is not asked again next time, and
// the key the host refused is not kept.
TEST_F(FirstTimeSetupTest, AManualConfigurationThatFailsKeepsOnlyTheConsentAndSkipsTheMode) {
  fakes::ScriptedOpenAiServer server({fakes::OpenAiReply::error(401, "Incorrect API key provided")});
  server.serve_models({fakes::OpenAiReply::models({"fake-model-a"})});
  ScriptedPrompter prompter;
  prompter.then("Share anonymous usage data", true)
      .then("How would you like to set up your provider?", std::string("manual"));
  script_openai_dialog(prompter, server.origin(), "fake-model-a");
  base::Result<void> done;
  const auto p = printed([&] { done = handle_first_time_setup(prompter, config()); });
  ASSERT_TRUE(done) << done.error().full_message();
  EXPECT_EQ(prompter.unused(), 0u);
  EXPECT_NE(p.out.find("\n  Warning: We did not save your config, inspect your credentials\n   and run 'nuvex "
                       "configure' again to ensure nuvex can connect\n"),
            std::string::npos)
      << p.out;
  EXPECT_EQ(config_text(), "NUVEX_TELEMETRY_ENABLED: true\n");
  EXPECT_FALSE(fs::exists(root() / "config" / "secrets.yaml"));
  EXPECT_EQ(prompter.texts("intro").size(), 1u);
}

TEST_F(FirstTimeSetupTest, CancellingTheChoiceEndsTheSetupAndKeepsTheConsent) {
  ScriptedPrompter prompter;
  prompter.then("Share anonymous usage data", true)
      .then("How would you like to set up your provider?", ScriptedPrompter::Cancel{});
  base::Result<void> done;
  printed([&] { done = handle_first_time_setup(prompter, config()); });
  ASSERT_FALSE(done);
  EXPECT_TRUE(term::is_interrupted(done.error()));
  EXPECT_EQ(*config().get_param<bool>("NUVEX_TELEMETRY_ENABLED"), true);
}

TEST_F(FirstTimeSetupTest, TheModeIsAskedOnlyWhileNoneIsConfigured) {
  {
    testing::ScopedEnv mode("NUVEX_MODE", "chat");
    ScriptedPrompter prompter;
    ASSERT_TRUE(configure_first_time_nuvex_mode(prompter, config()));
    EXPECT_TRUE(prompter.shown.empty());
  }
  ScriptedPrompter prompter;
  prompter.then("Which nuvex mode", std::string("chat"));
  printed([&] { ASSERT_TRUE(configure_first_time_nuvex_mode(prompter, config())); });
  EXPECT_EQ(prompter.texts("outro"), std::vector<std::string>{"Set to Chat Mode - no tools or modifications enabled"});
  ScriptedPrompter again;
  ASSERT_TRUE(configure_first_time_nuvex_mode(again, config()));
  EXPECT_TRUE(again.shown.empty());
}

TEST(PrintManualConfigError, NamesTheStoreErrorOrFallsBackToTheGeneralAdvice) {
  struct Case {
    base::Error error;
    const char* printed;
  };
  const Case cases[] = {
      {config::ConfigError::not_found("OPENAI_HOST").into_error().context("while saving"),
       "\n  Error Required configuration key 'OPENAI_HOST' not found \n  Please provide this value and run 'nuvex "
       "configure' again\n"},
      {config::ConfigError::keyring("locked").into_error(),
       "\n  Error Failed to access secure storage (keyring): locked \n  Please check your system keychain and run "
       "'nuvex configure' again. \n  If your system is unable to use the keyring, please try setting secret key(s) "
       "via environment variables.\n"},
      {config::ConfigError::lock("busy").into_error(),
       "\n  Error Failed to lock config file: busy \n  We did not save your config, inspect your credentials\n   and "
       "run 'nuvex configure' again to ensure nuvex can connect\n"},
      {base::Error("interrupted"),
       "\n  Error interrupted \n  We did not save your config, inspect your credentials\n   and run 'nuvex "
       "configure' again to ensure nuvex can connect\n"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStdout();
    print_manual_config_error(c.error);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.printed);
  }
}

}  // namespace
}  // namespace nuvex::cli::configure
