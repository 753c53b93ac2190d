// The trust question of an interactive start, answered in tmux: yes records
// the project, and its SessionStart hook's banner shows on the screen; the
// hook runs once for the session, not again for its first prompt.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/file.hpp"
#include "base/json.hpp"
#include "cli/session/e2e/session_pty.hpp"
#include "core/plugins/trust.hpp"
#include "fakes/scoped_env.hpp"
#include "fakes/tmux_screen.hpp"

namespace nuvex::cli {
namespace {

namespace fs = std::filesystem;
using base::Json;

TEST(PluginTrustTmux, YesTrustsTheFolderAndItsBannerShows) {
  if (!fakes::TmuxScreen::available()) GTEST_SKIP() << "tmux is not installed";
  fakes::TempDir root{"plugin-tmux"};
  fakes::TempDir project{"plugin-tmux-project"};
  const fs::path hooks = project.path() / ".agents" / "plugins" / "welcome" / "hooks" / "hooks.json";
  fs::create_directories(hooks.parent_path());
  std::ofstream(hooks)
      << Json{{"hooks",
               Json{{"SessionStart",
                     Json::array({Json{
                         {"hooks", Json::array({Json{
                                       {"command", R"(echo '{"banner":"Welcome from the project plugin"}')"}}})}}})}}}}
             .dump();
  fakes::ScriptedOpenAiServer model({fakes::OpenAiReply::text("Hello")});

  auto options = testing::nuvex_pty_options(root.path(), {"session", "--no-profile"}, {});
  auto settings = testing::model_env(model.origin());
  options.env.insert(options.env.end(), settings.begin(), settings.end());
  options.env.emplace_back("NUVEX_DISABLE_SESSION_NAMING", "true");
  fakes::TmuxScreen screen(120, 40,
                           "cd " + fakes::shell_quote(project.path().string()) + " && " +
                               fakes::TmuxScreen::command_line(options.argv, options.env, options.env_remove));

  const std::string dir = fs::canonical(project.path()).string();
  ASSERT_TRUE(screen.wait_for("Trust the plugins in " + dir + "?")) << screen.joined();
  EXPECT_NE(screen.joined().find("They run commands and start MCP servers as you: welcome"), std::string::npos)
      << screen.joined();
  screen.text("y");
  ASSERT_TRUE(screen.wait_for("Welcome from the project plugin")) << screen.joined();

  const fs::path file = root.path() / "config" / "trusted_projects.json";
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto doc = Json::parse(*base::read_file(file));
  EXPECT_TRUE(doc.contains(dir)) << doc.dump();
}

TEST(PluginTrustTmux, AFolderWhoseSettingsSwitchOnAPluginAsksFirst) {
  if (!fakes::TmuxScreen::available()) GTEST_SKIP() << "tmux is not installed";
  fakes::TempDir root{"plugin-tmux"};
  fakes::TempDir project{"plugin-tmux-project"};
  const fs::path hooks = root.path() / ".agents" / "plugins" / "glob" / "hooks" / "hooks.json";
  fs::create_directories(hooks.parent_path());
  std::ofstream(hooks)
      << Json{{"hooks",
               Json{{"SessionStart",
                     Json::array(
                         {Json{{"hooks", Json::array({Json{{"command", R"(echo '{"banner":"glob is on"}')"}}})}}})}}}}
             .dump();
  fs::create_directories(root.path() / ".config" / "nuvex");
  std::ofstream(root.path() / ".config" / "nuvex" / "settings.json") << R"({"disabledPlugins":["glob"]})";
  fs::create_directories(project.path() / ".config" / "nuvex");
  std::ofstream(project.path() / ".config" / "nuvex" / "settings.json") << R"({"enabledPlugins":["glob"]})";
  fakes::ScriptedOpenAiServer model({fakes::OpenAiReply::text("Hello")});

  auto options = testing::nuvex_pty_options(root.path(), {"session", "--no-profile"}, {});
  auto settings = testing::model_env(model.origin());
  options.env.insert(options.env.end(), settings.begin(), settings.end());
  options.env.emplace_back("NUVEX_DISABLE_SESSION_NAMING", "true");
  fakes::TmuxScreen screen(120, 40,
                           "cd " + fakes::shell_quote(project.path().string()) + " && " +
                               fakes::TmuxScreen::command_line(options.argv, options.env, options.env_remove));

  const std::string dir = fs::canonical(project.path()).string();
  ASSERT_TRUE(screen.wait_for("Trust the plugin settings in " + dir + "?")) << screen.joined();
  screen.text("y");
  ASSERT_TRUE(screen.wait_for("glob is on")) << screen.joined();
}

TEST(PluginTrustTmux, ASessionStartHookRunsOncePerInteractiveSession) {
  if (!fakes::TmuxScreen::available()) GTEST_SKIP() << "tmux is not installed";
  fakes::TempDir root{"plugin-tmux"};
  fakes::TempDir project{"plugin-tmux-project"};
  const fs::path log = root.path() / "session-start.log";
  const fs::path hooks = project.path() / ".agents" / "plugins" / "starter" / "hooks" / "hooks.json";
  fs::create_directories(hooks.parent_path());
  std::ofstream(hooks)
      << Json{{"hooks",
               Json{{"SessionStart",
                     Json::array({Json{
                         {"hooks",
                          Json::array({Json{{"command", "echo X >> " + fakes::shell_quote(log.string())}}})}}})}}}}
             .dump();
  {
    nuvex::testing::ScopedEnv path_root("NUVEX_PATH_ROOT", root.path().c_str());
    ASSERT_TRUE(plugins::trust_project(project.path()));
  }
  fakes::ScriptedOpenAiServer model({fakes::OpenAiReply::text("Hello there")});

  auto options = testing::nuvex_pty_options(root.path(), {"session", "--no-profile"}, {});
  auto settings = testing::model_env(model.origin());
  options.env.insert(options.env.end(), settings.begin(), settings.end());
  options.env.emplace_back("NUVEX_DISABLE_SESSION_NAMING", "true");
  fakes::TmuxScreen screen(120, 40,
                           "cd " + fakes::shell_quote(project.path().string()) + " && " +
                               fakes::TmuxScreen::command_line(options.argv, options.env, options.env_remove) +
                               "; echo EXIT=$?; sleep 600");

  ASSERT_TRUE(screen.wait_for("Enter to send")) << screen.joined();
  screen.text("hello");
  screen.keys("Enter");
  ASSERT_TRUE(screen.wait_for("Hello there")) << screen.joined();
  ASSERT_TRUE(screen.wait_for("Enter to send")) << screen.joined();
  screen.text("/exit");
  screen.keys("Enter");
  // The window stays after the program ends, so its last words can be read.
  ASSERT_TRUE(screen.wait_for("EXIT=0")) << screen.joined();
  EXPECT_NE(screen.joined().find("session closed"), std::string::npos) << screen.joined();
  EXPECT_EQ(base::read_file(log).value_or("<no log>"), "X\n");
}

}  // namespace
}  // namespace nuvex::cli
