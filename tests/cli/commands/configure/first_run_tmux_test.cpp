// A new user's first `nuvex`, as a person sees it in tmux: the consent, the
// manual provider set-up against a loopback OpenAI-compatible server, the
// mode question; then the files it left, and a second `nuvex` that asks
// nothing and chats.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "base/yaml.hpp"
#include "cli/session/e2e/session_pty.hpp"
#include "fakes/fake_provider_server.hpp"
#include "fakes/openai_sse.hpp"
#include "fakes/signup_host.hpp"
#include "fakes/temp_dir.hpp"
#include "fakes/tmux_screen.hpp"

namespace nuvex::cli {
namespace {

namespace fs = std::filesystem;
using fakes::TmuxScreen;

constexpr const char* kKey = "sk-first-run-4242";

// Every file below `dir` that holds `needle`.
std::vector<std::string> files_holding(const fs::path& dir, std::string_view needle) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec))
    if (it->is_regular_file() && fakes::read_file(it->path()).find(needle) != std::string::npos)
      out.push_back(it->path().native());
  return out;
}

class FirstRun : public ::testing::Test {
 protected:
  FirstRun() {
    server_.route("GET", "/v1/models", {fakes::FakeReply::json(200, base::Json::parse(R"({"object":"list","data":[
                       {"id":"fake-model-a","object":"model"},{"id":"fake-model-b","object":"model"}]})"))});
    server_.route(
        "POST", "/v1/chat/completions",
        {fakes::FakeReply::sse(fakes::chat_event("Sunny in ") + fakes::chat_event("the fake.") + fakes::kChatEnd)});
  }

  // `nuvex` in a window of its own, no provider settings from the
  // environment; the shell says how it ended.
  std::unique_ptr<TmuxScreen> start(const std::vector<std::string>& args = {}, testing::EnvList env = {}) {
    env.emplace_back("NUVEX_DISABLE_SESSION_NAMING", "true");
    auto options = testing::nuvex_pty_options(root_.path(), args, env);
    for (const char* name : {"NUVEX_PROVIDER", "NUVEX_MODEL", "OPENAI_API_KEY", "OPENAI_HOST", "OPENAI_BASE_URL",
                             "NUVEX_TELEMETRY_ENABLED", "NUVEX_TELEMETRY_OFF", "OPENROUTER_API_KEY", "TETRATE_API_KEY"})
      options.env_remove.push_back(name);
    return std::make_unique<TmuxScreen>(
        120, 50, TmuxScreen::command_line(options.argv, options.env, options.env_remove) + "; echo EXIT=$?; sleep 600");
  }

  // Waits for `prompt`, then sends `keys` (tmux key names) or types `text`.
  static void answer(TmuxScreen& tmux, std::string_view prompt, const std::string& keys, const std::string& text = {}) {
    ASSERT_TRUE(tmux.wait_for(prompt)) << "waiting for '" << prompt << "':\n" << tmux.screen();
    if (!text.empty()) tmux.text(text);
    if (!keys.empty()) tmux.keys(keys);
  }
  // Moves the focus down a list until the row `label` has it.
  static void focus(TmuxScreen& tmux, const std::string& label) {
    for (int i = 0; i < 80; ++i) {
      if (tmux.wait_until([&](const std::string& s) { return s.find("> " + label) != std::string::npos; },
                          std::chrono::seconds(1)))
        return;
      tmux.keys("Down");
    }
    FAIL() << "no row '" << label << "':\n" << tmux.screen();
  }

  fs::path config_dir() const { return root_.path() / "config"; }

  fakes::TempDir root_{"nuvex-first-run"};
  fakes::FakeProviderServer server_;
};

TEST_F(FirstRun, ManualSetUpLeadsToAWorkingProvider) {
  if (!TmuxScreen::available()) GTEST_SKIP() << "tmux is not installed";
  const std::string origin = server_.origin();
  {
    auto tmux = start();
    answer(*tmux, "Share anonymous usage data to help improve nuvex?", "Enter");
    EXPECT_NE(tmux->joined().find("What we collect:"), std::string::npos);

    ASSERT_TRUE(tmux->wait_for("How would you like to set up your provider?")) << tmux->screen();
    ASSERT_NO_FATAL_FAILURE(focus(*tmux, "Manual Configuration"));
    tmux->keys("Enter");

    ASSERT_TRUE(tmux->wait_for("Which model provider should we use?")) << tmux->screen();
    ASSERT_NO_FATAL_FAILURE(focus(*tmux, "Search all providers..."));
    tmux->keys("Enter");
    answer(*tmux, "Search model providers", "Enter", "OpenAI");
    ASSERT_NO_FATAL_FAILURE(focus(*tmux, "OpenAI"));
    tmux->keys("Enter");

    answer(*tmux, "Would you like to set OPENAI_API_KEY?", "Enter");
    answer(*tmux, "Enter value for OPENAI_API_KEY", "", kKey);
    ASSERT_TRUE(tmux->wait_for("\u25aa\u25aa\u25aa\u25aa\u25aa\u25aa\u25aa\u25aa")) << tmux->screen();
    EXPECT_EQ(tmux->joined().find("sk-first"), std::string::npos) << "the key is never drawn";
    tmux->keys("Enter");

    answer(*tmux, "Would you like to configure advanced settings?", "y");
    answer(*tmux, "OPENAI_BASE_URL", "Enter");
    // Typing replaces the default shown in the field.
    answer(*tmux, "requires OPENAI_HOST", "Enter", origin);
    answer(*tmux, "OPENAI_BASE_PATH", "Enter");
    answer(*tmux, "OPENAI_ORGANIZATION", "Enter");
    answer(*tmux, "OPENAI_PROJECT", "Enter");
    answer(*tmux, "Would you like to set OPENAI_CUSTOM_HEADERS?", "n");
    answer(*tmux, "OPENAI_TIMEOUT", "Enter");

    ASSERT_TRUE(tmux->wait_for("fake-model-b")) << tmux->screen();
    answer(*tmux, "Select a model:", "Enter");
    answer(*tmux, "Which nuvex mode would you like to configure?", "Enter");
    ASSERT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
    const std::string screen = tmux->joined();
    EXPECT_NE(screen.find("Configuration saved successfully to " + (config_dir() / "config.yaml").native()),
              std::string::npos)
        << screen;
    EXPECT_NE(screen.find("Tip"), std::string::npos) << screen;
    EXPECT_NE(screen.find("Set to Auto Mode - full file modification enabled"), std::string::npos) << screen;
    EXPECT_EQ(screen.find(kKey), std::string::npos);
  }

  // The test request.
  const auto tests = server_.seen("POST", "/v1/chat/completions");
  ASSERT_EQ(tests.size(), 1u);
  const auto& request = tests[0];
  EXPECT_EQ(request.header("agent-session-id"), "test-session-id");
  EXPECT_EQ(request.header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(request.json.value("stream", false), true);
  EXPECT_EQ(request.json.value("max_tokens", 0), 50);
  EXPECT_EQ(request.json.value("model", ""), "fake-model-a");
  EXPECT_EQ(request.json["tools"][0]["function"]["name"], "get_weather");
  EXPECT_EQ(request.json["messages"][0]["content"],
            "You are an AI agent called nuvex. You use tools of connected extensions to solve problems.");
  EXPECT_EQ(request.json["messages"][1]["content"], "What is the weather like in San Francisco today?");

  // What it left behind: the key in the secrets file alone.
  auto settings = base::yaml_to_json(fakes::read_file(config_dir() / "config.yaml"));
  ASSERT_TRUE(settings) << settings.error().full_message();
  EXPECT_EQ((*settings)["NUVEX_TELEMETRY_ENABLED"], true);
  EXPECT_EQ((*settings)["active_provider"], "openai");
  EXPECT_EQ((*settings)["providers"]["openai"]["model"], "fake-model-a");
  EXPECT_EQ((*settings)["OPENAI_HOST"], origin);
  EXPECT_EQ((*settings)["NUVEX_MODE"], "auto");
  EXPECT_EQ((*settings)["extensions"]["developer"]["type"], "builtin");
  EXPECT_EQ((*settings)["extensions"]["developer"]["enabled"], true);
  struct stat st {};
  ASSERT_EQ(::stat((config_dir() / "secrets.yaml").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(files_holding(root_.path(), kKey), std::vector<std::string>{(config_dir() / "secrets.yaml").native()});

  // The next run asks nothing and chats with the fake.
  auto chat = start();
  ASSERT_TRUE(chat->wait_for("Enter to send")) << chat->screen();
  EXPECT_EQ(chat->joined().find("Share anonymous"), std::string::npos);
  chat->text("hello");
  chat->keys("Enter");
  ASSERT_TRUE(chat->wait_for("Sunny in the fake.")) << chat->screen();
  EXPECT_EQ(server_.seen("POST", "/v1/chat/completions").size(), 2u);
}

// A fresh `nuvex configure` signs in to the Tetrate router through a
// browser that follows the sign-up page back to the callback, and tests the
// key it stored against the router.
TEST_F(FirstRun, ATetrateLoginFromAFreshConfigurePassesItsTest) {
  if (!TmuxScreen::available()) GTEST_SKIP() << "tmux is not installed";
  fakes::FakeGateway gateway;
  fakes::FakeProviderServer router;
  router.route("GET", "/v1/models", {fakes::FakeReply::json(200, {{"data", {{{"id", "claude-haiku-4-5"}}}}})});
  const fs::path browsed = root_.path() / "browsed";
  // Records the address, then follows it the way a browser would, without
  // holding up the caller.
  const fs::path browser = fakes::write_script(
      root_.path() / "browser.sh",
      "printf '%s\\n' \"$1\" >> '" + browsed.native() + "'\ncurl -s -L --noproxy '*' -o /dev/null \"$1\" &");
  {
    auto tmux = start({"configure"}, {{"TETRATE_SIGNUP_HOST", gateway.server.origin()},
                                      {"TETRATE_HOST", router.origin()},
                                      {"BROWSER", browser.native()}});
    answer(*tmux, "Share anonymous usage data to help improve nuvex?", "n");
    ASSERT_TRUE(tmux->wait_for("How would you like to set up your provider?")) << tmux->screen();
    ASSERT_NO_FATAL_FAILURE(focus(*tmux, "Tetrate Agent Router Service Login"));
    tmux->keys("Enter");
    ASSERT_TRUE(tmux->wait_for("Which nuvex mode would you like to configure?")) << tmux->screen();
    const std::string screen = tmux->joined();
    EXPECT_NE(screen.find("✓ Configuration test passed!"), std::string::npos) << screen;
    EXPECT_EQ(screen.find("sk-gateway-key"), std::string::npos) << "the key is never drawn";
    tmux->keys("Enter");
    ASSERT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
  }
  EXPECT_TRUE(fakes::read_file(browsed).starts_with(gateway.server.origin() + "/auth?"));
  const auto listed = router.seen("GET", "/v1/models");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].header("Authorization"), "Bearer sk-gateway-key");
  auto settings = base::yaml_to_json(fakes::read_file(config_dir() / "config.yaml"));
  ASSERT_TRUE(settings) << settings.error().full_message();
  EXPECT_EQ((*settings)["active_provider"], "tetrate");
  EXPECT_EQ(files_holding(root_.path(), "sk-gateway-key"),
            std::vector<std::string>{(config_dir() / "secrets.yaml").native()});
}

// `nuvex configure` on an existing configuration: a custom OpenAI-compatible
// provider is added (its file owner-only, its key a secret, it becomes the
// active provider and answers a run), then removed with its key.
TEST_F(FirstRun, ConfigureAddsAUsableCustomProviderAndRemovesIt) {
  if (!TmuxScreen::available()) GTEST_SKIP() << "tmux is not installed";
  fs::create_directories(config_dir());
  fakes::write_file(config_dir() / "config.yaml", "NUVEX_TELEMETRY_ENABLED: false\nNUVEX_MODE: auto\n");
  const fs::path file = config_dir() / "custom_providers" / "custom_loop_fake.json";
  {
    auto tmux = start({"configure"});
    ASSERT_TRUE(tmux->wait_for("What would you like to configure?")) << tmux->screen();
    ASSERT_NO_FATAL_FAILURE(focus(*tmux, "Custom Providers"));
    tmux->keys("Enter");
    answer(*tmux, "What would you like to do?", "Enter");
    ASSERT_TRUE(tmux->wait_for("What type of API is this?")) << tmux->screen();
    ASSERT_NO_FATAL_FAILURE(focus(*tmux, "OpenAI Compatible"));
    tmux->keys("Enter");
    answer(*tmux, "What should we call this provider?", "Enter", "Loop Fake");
    answer(*tmux, "Provider API URL:", "Enter", server_.origin() + "/v1");
    answer(*tmux, "Does this provider require authentication?", "y");
    ASSERT_TRUE(tmux->wait_for("How should nuvex obtain credentials for this provider?")) << tmux->screen();
    ASSERT_NO_FATAL_FAILURE(focus(*tmux, "Static API key"));
    tmux->keys("Enter");
    answer(*tmux, "API key:", "Enter", kKey);
    answer(*tmux, "Available models (separate with commas):", "Enter", "fake-model-a, fake-model-b");
    answer(*tmux, "Does this provider support streaming responses?", "y");
    answer(*tmux, "API base path (optional, press Enter to skip):", "Enter");
    answer(*tmux, "Does this provider require custom headers?", "n");
    ASSERT_TRUE(tmux->wait_for("Which model should be the default?")) << tmux->screen();
    ASSERT_NO_FATAL_FAILURE(focus(*tmux, "fake-model-b"));
    tmux->keys("Enter");
    ASSERT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
    EXPECT_NE(tmux->joined().find("Custom provider added: Loop Fake"), std::string::npos) << tmux->screen();
    EXPECT_EQ(tmux->joined().find(kKey), std::string::npos);
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fakes::read_file(file).find(kKey), std::string::npos) << "the key is a secret, not part of the file";
  EXPECT_NE(fakes::read_file(config_dir() / "secrets.yaml").find("CUSTOM_LOOP_FAKE_API_KEY"), std::string::npos);
  auto settings = base::yaml_to_json(fakes::read_file(config_dir() / "config.yaml"));
  ASSERT_TRUE(settings) << settings.error().full_message();
  EXPECT_EQ((*settings)["active_provider"], "custom_loop_fake");
  EXPECT_EQ((*settings)["providers"]["custom_loop_fake"]["model"], "fake-model-b");

  {
    auto run = start({"run", "-t", "hi"});
    ASSERT_TRUE(run->wait_for("EXIT=0")) << run->screen();
    EXPECT_NE(run->joined().find("Sunny in the fake."), std::string::npos) << run->screen();
  }
  const auto turns = server_.seen("POST", "/v1/chat/completions");
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_EQ(turns[0].header("Authorization"), std::string("Bearer ") + kKey);
  EXPECT_EQ(turns[0].json.value("model", ""), "fake-model-b");

  {
    auto tmux = start({"configure"});
    ASSERT_TRUE(tmux->wait_for("What would you like to configure?")) << tmux->screen();
    ASSERT_NO_FATAL_FAILURE(focus(*tmux, "Custom Providers"));
    tmux->keys("Enter");
    ASSERT_TRUE(tmux->wait_for("What would you like to do?")) << tmux->screen();
    ASSERT_NO_FATAL_FAILURE(focus(*tmux, "Remove Custom Provider"));
    tmux->keys("Enter");
    answer(*tmux, "Which custom provider would you like to remove?", "Enter");
    ASSERT_TRUE(tmux->wait_for("EXIT=0")) << tmux->screen();
  }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(fakes::read_file(config_dir() / "secrets.yaml").find(kKey), std::string::npos);
}

}  // namespace
}  // namespace nuvex::cli
