#include "core/plugins/discovery.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "base/log.hpp"
#include "core/plugins/trust.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "store/config/config.hpp"
#include "store/config/paths.hpp"

namespace nuvex::plugins {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) { fakes::write_file(path, text); }

class DiscoveryTest : public fakes::SettingsRootTest {
 protected:
  fs::path global() const { return config::Paths::shared_plugins_dir(); }
  fs::path add_global(const std::string& name) {
    fs::create_directories(global() / name);
    return global() / name;
  }
  fs::path add_project(const std::string& name) {
    fs::create_directories(project.path() / ".agents" / "plugins" / name);
    return project.path() / ".agents" / "plugins" / name;
  }
  std::vector<std::string> names(const std::optional<fs::path>& dir) {
    std::vector<std::string> out;
    for (const auto& p : discover_enabled_plugins(dir))
      out.push_back((p.scope == PluginScope::Project ? "project:" : "global:") + p.name);
    return out;
  }
  base::Json plugins_setting() { return *config::Config::global().get_param<base::Json>("plugins"); }

  fakes::TempDir project{"nuvex-project"};
};

TEST_F(DiscoveryTest, GlobalPluginsAreFoundSortedAndRecorded) {
  const auto b = add_global("b");
  const auto a = add_global("a");
  write(global() / "file-not-plugin", "x");
  fs::create_directories(global() / ".tmpAb12Cd");  // an install's staging folder
  fs::create_directories(global() / ("bad\xff"));
  fs::create_symlink(a, global() / "linked");

  EXPECT_EQ(names(std::nullopt), (std::vector<std::string>{"global:a", "global:b", "global:linked"}));
  const auto setting = plugins_setting();
  EXPECT_EQ(setting.size(), 3u);
  EXPECT_EQ(setting[a.string()], (base::Json{{"enabled", true}}));
  EXPECT_FALSE(setting.contains((global() / ".tmpAb12Cd").string()));
}

TEST_F(DiscoveryTest, TheConfigSwitchWinsOverSettingsFiles) {
  const auto a = add_global("a");
  add_global("b");
  ASSERT_TRUE(config::Config::global().set_param_values(
      {{"plugins", base::Json{{a.string(), base::Json{{"enabled", false}}}}}}));
  write(root() / ".config" / "nuvex" / "settings.json", R"({"enabledPlugins":["a"]})");
  EXPECT_EQ(names(std::nullopt), std::vector<std::string>{"global:b"});
}

// A plugins setting edited by hand into an entry that does not read keeps
// that plugin off and is never written over, so the user's switches, the
// "off" ones first of all, stay as they wrote them.
TEST_F(DiscoveryTest, APluginsSettingThatDoesNotReadIsNeverWrittenOver) {
  const auto off = add_global("off");
  const auto typo = add_global("typo");
  add_global("fresh");
  const base::Json setting = {{off.string(), {{"enabled", false}}}, {typo.string(), {{"enabled", "yes"}}}};
  ASSERT_TRUE(config::Config::global().set_param_values({{"plugins", setting}}));
  EXPECT_EQ(names(std::nullopt), std::vector<std::string>{"global:fresh"});
  EXPECT_EQ(plugins_setting(), setting);

  ASSERT_TRUE(config::Config::global().set_param_values({{"plugins", base::Json::array({"a"})}}));
  EXPECT_EQ(names(std::nullopt), (std::vector<std::string>{"global:fresh", "global:off", "global:typo"}));
  EXPECT_EQ(plugins_setting(), base::Json::array({"a"}));
}

TEST_F(DiscoveryTest, SettingsFilesDecideLocalFirst) {
  for (const char* name : {"local-off", "local-on", "both", "user-off", "plain"}) add_global(name);
  write(root() / ".config" / "nuvex" / "settings.json", R"({"disabledPlugins":["local-on","user-off"]})");
  write(project_settings_path(project.path(), false), R"({"enabledPlugins":["local-off"]})");
  write(project_settings_path(project.path(), true),
        R"({"disabledPlugins":["local-off","both"],"enabledPlugins":["local-on","both"]})");
  ASSERT_TRUE(trust_project(project.path()));
  EXPECT_EQ(names(project.path()), (std::vector<std::string>{"global:local-on", "global:plain"}));
}

TEST_F(DiscoveryTest, AnUntrustedProjectsSettingsFilesSwitchNothing) {
  for (const char* name : {"glob", "mine"}) add_global(name);
  write(root() / ".config" / "nuvex" / "settings.json", R"({"disabledPlugins":["glob"]})");
  write(project_settings_path(project.path(), false), R"({"enabledPlugins":["glob"]})");
  write(project_settings_path(project.path(), true), R"({"disabledPlugins":["mine"]})");
  EXPECT_TRUE(project_settings_switch_plugins(project.path()));

  base::log::Capture capture;
  EXPECT_EQ(names(project.path()), std::vector<std::string>{"global:mine"});
  const std::string warning = "Warning: untrusted project plugin settings skipped in " +
                              canonical_project(project.path()).string() +
                              "; start nuvex in this folder interactively to trust them.";
  int warned = 0;
  for (const auto& r : capture.records()) warned += r.message == warning;
  EXPECT_EQ(warned, 1);

  ASSERT_TRUE(trust_project(project.path()));
  EXPECT_EQ(names(project.path()), std::vector<std::string>{"global:glob"});
  // Edited after the trust: untrusted again.
  write(project_settings_path(project.path(), true), R"({"disabledPlugins":["glob"]})");
  EXPECT_EQ(names(project.path()), std::vector<std::string>{"global:mine"});
}

TEST_F(DiscoveryTest, SettingsFilesThatSwitchNothingNeedNoTrust) {
  add_global("a");
  write(project_settings_path(project.path(), false), R"({"enabledPlugins":[],"theme":"dark"})");
  EXPECT_FALSE(project_settings_switch_plugins(project.path()));
  base::log::Capture capture;
  EXPECT_EQ(names(project.path()), std::vector<std::string>{"global:a"});
  // The home folder's settings file is the user's own.
  write(root() / ".config" / "nuvex" / "settings.json", R"({"disabledPlugins":["a"]})");
  EXPECT_FALSE(project_settings_switch_plugins(root()));
  EXPECT_EQ(names(root()), std::vector<std::string>{});
  for (const auto& r : capture.records()) EXPECT_EQ(r.message.find("untrusted"), std::string::npos) << r.message;
}

TEST_F(DiscoveryTest, ABrokenSettingsFileIsSkippedWithAWarning) {
  add_global("a");
  add_global("b");
  write(root() / ".config" / "nuvex" / "settings.json", R"({"disabledPlugins":["a"]})");
  write(project_settings_path(project.path(), true), R"({"disabledPlugins":"b"})");
  ASSERT_TRUE(trust_project(project.path()));
  base::log::Capture capture;
  EXPECT_EQ(names(project.path()), std::vector<std::string>{"global:b"});
  int warnings = 0;
  for (const auto& r : capture.records()) warnings += r.message == "Failed to read plugin settings";
  EXPECT_EQ(warnings, 1);
}

TEST_F(DiscoveryTest, ProjectPluginsCountOnlyOnceTrusted) {
  add_global("shared");
  add_global("only-global");
  const auto own = add_project("shared");
  add_project(".tmpZZZZZZ");

  EXPECT_EQ(names(project.path()), (std::vector<std::string>{"global:only-global", "global:shared"}));
  EXPECT_FALSE(plugins_setting().contains(own.string()));

  ASSERT_TRUE(trust_project(project.path()));
  EXPECT_EQ(names(project.path()), (std::vector<std::string>{"project:shared", "global:only-global"}));
  EXPECT_TRUE(plugins_setting().contains(own.string()));
}

TEST_F(DiscoveryTest, TheHomeFolderIsNotListedTwice) {
  add_global("a");
  // The global folder is `<root>/.agents/plugins`: the root as the project.
  EXPECT_EQ(names(root()), std::vector<std::string>{"global:a"});
}

}  // namespace
}  // namespace nuvex::plugins
