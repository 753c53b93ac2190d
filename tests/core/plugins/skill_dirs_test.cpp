#include "core/plugins/skill_dirs.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "base/log.hpp"
#include "core/plugins/install_records.hpp"
#include "core/plugins/trust.hpp"
#include "core/skills/discovery.hpp"
#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"
#include "store/config/config.hpp"
#include "store/config/paths.hpp"

namespace nuvex::plugins {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) { fakes::write_file(path, text); }

void write_skill(const fs::path& folder, const std::string& name) {
  write(folder / "SKILL.md", "---\nname: " + name + "\ndescription: about " + name + "\n---\nDo " + name + ".\n");
}

class PluginSkillDirsTest : public fakes::SettingsRootTest {
 protected:
  fs::path global_plugin(const std::string& name) {
    const fs::path root = config::Paths::shared_plugins_dir() / name;
    fs::create_directories(root);
    return root;
  }
  fs::path project_plugin(const std::string& name) {
    const fs::path root = project.path() / ".agents" / "plugins" / name;
    fs::create_directories(root);
    return root;
  }
  fakes::TempDir project{"nuvex-project"};
};

TEST_F(PluginSkillDirsTest, OnePluginsFolders) {
  const fs::path solo = global_plugin("solo");
  write_skill(solo, "solo");
  EXPECT_EQ(installed_skill_dirs(solo), std::vector<fs::path>{solo});

  // With a skills folder the root is not a skill folder.
  write_skill(solo / "skills" / "a", "a");
  EXPECT_EQ(installed_skill_dirs(solo), std::vector<fs::path>{solo / "skills"});

  write(solo / "plugin.json", R"({"skills":{"paths":["./extra","./gone"],"exclusive":true}})");
  fs::create_directories(solo / "extra");
  EXPECT_EQ(installed_skill_dirs(solo), std::vector<fs::path>{solo / "./extra"});

  write(solo / "plugin.json", R"({"skills":"./extra"})");
  EXPECT_EQ(installed_skill_dirs(solo), (std::vector<fs::path>{solo / "skills", solo / "./extra"}));

  for (const char* broken : {R"({"skills":"extra"})", R"({"skills":7})", "{oops"}) {
    write(solo / "plugin.json", broken);
    EXPECT_TRUE(installed_skill_dirs(solo).empty()) << broken;
  }
}

TEST_F(PluginSkillDirsTest, EnabledPluginsProjectFirstOnlyOnceTrusted) {
  write_skill(global_plugin("g") / "skills" / "gs", "g:gs");
  write_skill(project_plugin("p") / "skills" / "ps", "p:ps");
  const auto& settings = config::Config::global();

  using Pairs = std::vector<std::pair<fs::path, PluginScope>>;
  const fs::path g = config::Paths::shared_plugins_dir() / "g" / "skills";
  const fs::path p = project.path() / ".agents" / "plugins" / "p" / "skills";
  EXPECT_EQ(enabled_plugin_skill_dirs_with_config(project.path(), settings), (Pairs{{g, PluginScope::Global}}));
  ASSERT_TRUE(trust_project(project.path()));
  EXPECT_EQ(enabled_plugin_skill_dirs_with_config(project.path(), settings),
            (Pairs{{p, PluginScope::Project}, {g, PluginScope::Global}}));
  EXPECT_EQ(installed_plugin_skill_dirs(), std::vector<fs::path>{g});

  // The skill search takes them: the project's read-only and before the
  // user's folders, the global ones after.
  write_skill(config::Paths::config_dir() / "skills" / "own", "own");
  std::vector<std::string> names;
  for (const auto& skill : skills::discover_skills_with_config(project.path(), settings))
    names.push_back(skill.name + (skill.writable ? "" : " (read-only)"));
  EXPECT_EQ(names, (std::vector<std::string>{"p:ps (read-only)", "own", "g:gs", "nuvex-doc-guide", "web-search"}));
}

TEST_F(PluginSkillDirsTest, AFailedAutomaticUpdateWarnsAndKeepsTheInstalledSkills) {
  const fs::path plugin = global_plugin("demo");
  write_skill(plugin / "skills" / "hello", "demo:hello");
  ASSERT_TRUE(
      write_install_metadata(plugin, (project.path() / "gone.git").string(), "open-plugins", true, std::nullopt));

  const auto warnings = [](const base::log::Capture& capture) {
    std::vector<std::string> out;
    for (const auto& r : capture.records())
      if (r.message.starts_with("Failed to auto-update plugin")) out.push_back(r.message);
    return out;
  };
  {
    base::log::Capture capture;
    EXPECT_EQ(installed_plugin_skill_dirs(), std::vector<fs::path>{plugin / "skills"});
    const auto got = warnings(capture);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_TRUE(got[0].starts_with("Failed to auto-update plugin 'demo': Failed to clone plugin repository: "))
        << got[0];
    EXPECT_TRUE(got[0].ends_with(". Using currently installed version.")) << got[0];
  }
  // The check was recorded: the next update is due only a day later.
  EXPECT_TRUE(read_install_metadata(plugin).value().last_update_check);
  base::log::Capture capture;
  EXPECT_EQ(installed_plugin_skill_dirs(), std::vector<fs::path>{plugin / "skills"});
  EXPECT_TRUE(warnings(capture).empty());
}

// An installed plugin folder whose skills are links (a project's plugins
// folder is a repository's content, and is not copied) hands no outside
// folder to the skill search, which follows no link inside a plugin.
TEST_F(PluginSkillDirsTest, LinkedSkillFoldersOfAPluginAreNotSearched) {
  const fs::path outside = project.path() / "outside";
  write_skill(outside / "far", "far-away");
  const fs::path linked = global_plugin("linked");
  fs::create_directory_symlink(outside, linked / "skills");
  write_skill(linked, "linked-root");
  EXPECT_TRUE(installed_skill_dirs(linked).empty());

  const fs::path inner = global_plugin("inner");
  write_skill(inner / "skills" / "own", "own-skill");
  fs::create_directory_symlink(outside / "far", inner / "skills" / "far");
  fs::create_symlink(outside / "far" / "SKILL.md", inner / "skills" / "SKILL.md");
  EXPECT_EQ(installed_skill_dirs(inner), std::vector<fs::path>{inner / "skills"});

  std::vector<std::string> names;
  for (const auto& entry : skills::discover_skills_with_config(std::nullopt, config::Config::global()))
    names.push_back(entry.name);
  EXPECT_NE(std::ranges::find(names, "own-skill"), names.end());
  EXPECT_EQ(std::ranges::find(names, "far-away"), names.end());
  EXPECT_EQ(std::ranges::find(names, "linked-root"), names.end());
}

TEST_F(PluginSkillDirsTest, RecordedProjectPluginsCountWhateverTheirSwitch) {
  const fs::path other = project.path() / ".agents" / "plugins" / "recorded";
  write_skill(other / "skills" / "r", "r");
  const fs::path global = global_plugin("mine");
  write_skill(global / "skills" / "m", "m");
  const fs::path loose = project.path() / "loose";
  write_skill(loose / "skills" / "l", "l");
  ASSERT_TRUE(config::Config::global().set_param_values({{"plugins", base::Json{
                                                                         {other.string(), {{"enabled", false}}},
                                                                         {global.string(), {{"enabled", true}}},
                                                                         {loose.string(), {{"enabled", true}}},
                                                                     }}}));
  EXPECT_EQ(configured_project_plugin_skill_dirs(config::Config::global()), std::vector<fs::path>{other / "skills"});

  EXPECT_TRUE(is_project_plugin_install_dir("/x/.agents/plugins/y"));
  EXPECT_TRUE(is_project_plugin_install_dir("/x/.agents/plugins/y/"));
  EXPECT_FALSE(is_project_plugin_install_dir("/x/agents/plugins/y"));
  EXPECT_FALSE(is_project_plugin_install_dir("/x/.agents/plugins"));

  // A client cannot manage a recorded project plugin's skill as its own.
  ASSERT_TRUE(trust_project(project.path()));
  auto refused = skills::resolve_discoverable_skill_dir((other / "skills" / "r").string());
  ASSERT_FALSE(refused);
}

}  // namespace
}  // namespace nuvex::plugins
