#include "store/config/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "fakes/scoped_env.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::config {
namespace {

namespace fs = std::filesystem;

struct Layout {
  fs::path config, data, state, cache, shared_plugins, shared_agents, shared_root;
};

Layout current_layout() {
  return {Paths::config_dir(),         Paths::data_dir(),          Paths::state_dir(),     Paths::cache_dir(),
          Paths::shared_plugins_dir(), Paths::shared_agents_dir(), Paths::shared_root_dir()};
}

void expect_layout(const Layout& got, const Layout& want, const std::string& label) {
  EXPECT_EQ(got.config, want.config) << label;
  EXPECT_EQ(got.data, want.data) << label;
  EXPECT_EQ(got.state, want.state) << label;
  EXPECT_EQ(got.cache, want.cache) << label;
  EXPECT_EQ(got.shared_plugins, want.shared_plugins) << label;
  EXPECT_EQ(got.shared_agents, want.shared_agents) << label;
  EXPECT_EQ(got.shared_root, want.shared_root) << label;
}

class PathsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"NUVEX_PATH_ROOT", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME", "XDG_CACHE_HOME"})
      ::unsetenv(v);
    ::setenv("HOME", "/Users/u", 1);
  }

  // What the tests change, put back afterwards.
  testing::ScopedEnv saved_[7] = {{"NUVEX_PATH_ROOT", nullptr},
                                  {"XDG_CACHE_HOME", nullptr},
                                  {"XDG_CONFIG_HOME", nullptr},
                                  {"XDG_DATA_HOME", nullptr},
                                  {"XDG_STATE_HOME", nullptr},
                                  {"HOME", nullptr},
                                  {"NUVEX_GLOBAL_CONFIG_PATH", nullptr}};
};

const Layout kHomeDefaults{"/Users/u/.config/nuvex",      "/Users/u/.local/share/nuvex", "/Users/u/.local/state/nuvex",
                           "/Users/u/.cache/nuvex",       "/Users/u/.agents/plugins",    "/Users/u/.agents/agents",
                           "/Users/u/.agents"};

TEST_F(PathsTest, LayoutFollowsRootXdgVariablesAndHome) {
  struct Case {
    std::string label;
    std::vector<std::pair<const char*, const char*>> env;
    Layout want;
  };
  const Layout under_root{"/tmp/x/config",          "/tmp/x/data",           "/tmp/x/state", "/tmp/x/cache",
                          "/tmp/x/.agents/plugins", "/tmp/x/.agents/agents", "/tmp/x/.agents"};
  Layout xdg_config = kHomeDefaults;
  xdg_config.config = "/cfg/nuvex";
  Layout xdg_all = kHomeDefaults;
  xdg_all.config = "/c/nuvex";
  xdg_all.data = "/d/nuvex";
  xdg_all.state = "/s/nuvex";
  xdg_all.cache = "/k/nuvex";
  const Case cases[] = {
      {"no variables", {}, kHomeDefaults},
      {"absolute root wins over XDG", {{"NUVEX_PATH_ROOT", "/tmp/x"}, {"XDG_CONFIG_HOME", "/cfg"}}, under_root},
      {"relative root ignored", {{"NUVEX_PATH_ROOT", "x/y"}}, kHomeDefaults},
      {"empty root ignored", {{"NUVEX_PATH_ROOT", ""}}, kHomeDefaults},
      {"XDG config; shared folders stay under home", {{"XDG_CONFIG_HOME", "/cfg"}}, xdg_config},
      {"relative XDG data ignored", {{"XDG_DATA_HOME", "rel/data"}}, kHomeDefaults},
      {"all XDG bases", {{"XDG_CONFIG_HOME", "/c"}, {"XDG_DATA_HOME", "/d"}, {"XDG_STATE_HOME", "/s"}, {"XDG_CACHE_HOME", "/k"}},
       xdg_all},
  };
  for (const auto& c : cases) {
    SetUp();
    for (const auto& [k, v] : c.env) ::setenv(k, v, 1);
    expect_layout(current_layout(), c.want, c.label);
  }
}

TEST_F(PathsTest, EveryCallReadsTheEnvironmentAgain) {
  ::setenv("NUVEX_PATH_ROOT", "/first", 1);
  EXPECT_EQ(Paths::config_dir(), "/first/config");
  ::setenv("NUVEX_PATH_ROOT", "/second", 1);
  EXPECT_EQ(Paths::config_dir(), "/second/config");
}

TEST_F(PathsTest, JoinsNamesWithoutCreatingAnything) {
  const fakes::TempDir temp("nuvex-paths");
  const fs::path home = temp.path();
  ::setenv("HOME", home.c_str(), 1);

  EXPECT_EQ(Paths::in_state_dir("logs"), home / ".local/state/nuvex/logs");
  EXPECT_EQ(Paths::in_data_dir("sessions/sessions.db"), home / ".local/share/nuvex/sessions/sessions.db");
  EXPECT_EQ(Paths::in_data_dir("/abs/file"), "/abs/file");
  EXPECT_TRUE(fs::is_empty(home));
}

TEST_F(PathsTest, GlobalConfigFileIsFixedUnlessAnAbsolutePathIsGiven) {
  struct Case {
    const char* label;
    const char* setting;  // NUVEX_GLOBAL_CONFIG_PATH, or null for unset
    fs::path want;
  };
  const Case cases[] = {
      {"unset", nullptr, "/etc/nuvex/config.yaml"},
      {"absolute", "/srv/nuvex/system.yaml", "/srv/nuvex/system.yaml"},
      {"relative ignored", "etc/config.yaml", "/etc/nuvex/config.yaml"},
      {"empty ignored", "", "/etc/nuvex/config.yaml"},
  };
  // The root relocates the user's files, not the administrator's.
  ::setenv("NUVEX_PATH_ROOT", "/r", 1);
  for (const auto& c : cases) {
    testing::ScopedEnv setting("NUVEX_GLOBAL_CONFIG_PATH", c.setting);
    EXPECT_EQ(Paths::global_config_file(), c.want) << c.label;
  }
}

TEST_F(PathsTest, UnsetOrEmptyHomeFallsBackToTheUserDatabase) {
  const passwd* entry = ::getpwuid(::getuid());
  ASSERT_NE(entry, nullptr);
  const fs::path db_home = entry->pw_dir;
  ::setenv("HOME", "", 1);
  EXPECT_EQ(Paths::config_dir(), db_home / ".config/nuvex");
  ::unsetenv("HOME");
  EXPECT_EQ(Paths::shared_root_dir(), db_home / ".agents");
}

TEST_F(PathsTest, AbsoluteRootNeedsNoHome) {
  ::unsetenv("HOME");
  ::setenv("NUVEX_PATH_ROOT", "/r", 1);
  EXPECT_EQ(Paths::shared_agents_dir(), "/r/.agents/agents");
}

TEST_F(PathsTest, NoHomeAnywhereIsFatal) {
  if (::getuid() != 0 || ::getpwuid(54321) != nullptr)
    GTEST_SKIP() << "needs to switch to a user without a database entry";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        ::unsetenv("HOME");
        if (::setuid(54321) != 0) std::_Exit(3);
        (void)Paths::data_dir();
      },
      "nuvex requires a home dir");
}

}  // namespace
}  // namespace nuvex::config
