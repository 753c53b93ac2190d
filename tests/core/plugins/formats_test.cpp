#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/plugins/formats/gemini.hpp"
#include "core/plugins/formats/open_plugins.hpp"
#include "core/plugins/install_records.hpp"
#include "core/sources/skill_file.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::plugins {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> skill_names(const PluginInstall& install) {
  std::vector<std::string> out;
  for (const auto& s : install.skills) out.push_back(s.name);
  return out;
}

class FormatsTest : public ::testing::Test {
 protected:
  fs::path checkout() const { return dir / "checkout"; }
  fs::path plugins() const { return dir / "plugins"; }
  void put(const std::string& relative, const std::string& text) const {
    fakes::write_file(checkout() / relative, text);
  }
  base::Result<PluginInstall> install_open(std::string_view source = "") const {
    return open_plugins::try_install_from_manifest_at_root(source, checkout(), plugins(), false, std::nullopt);
  }
  base::Result<PluginInstall> install_gemini() const {
    return gemini::try_install_from_manifest_at_root("src", checkout(), plugins(), false, std::nullopt);
  }
  std::vector<std::string> plugins_listing() const {
    return fs::exists(plugins()) ? fakes::list_dir(plugins()) : std::vector<std::string>{};
  }

  fakes::TempDir dir;
};

TEST(OpenPluginsNameTest, EachRuleHasItsOwnMessage) {
  const std::string prefix = "Invalid Open Plugins name '";
  const struct {
    std::string name;
    std::string error;  // empty: accepted
  } cases[] = {
      {std::string(64, 'a'), ""},
      {"my.plugin-2.x", ""},
      {"", "'. Names must be 1-64 characters"},
      {std::string(65, 'a'), "'. Names must be 1-64 characters"},
      {"Demo", "'. Names may only contain lowercase letters, numbers, dashes, and periods"},
      {"my_plugin", "'. Names may only contain lowercase letters, numbers, dashes, and periods"},
      {"-demo", "'. Names must start and end with a letter or number"},
      {"demo-", "'. Names must start and end with a letter or number"},
      {"de..mo", "'. Names must not contain consecutive dashes or periods"},
      {"de--mo", "'. Names must not contain consecutive dashes or periods"},
  };
  for (const auto& c : cases) {
    auto r = open_plugins::validate_plugin_name(c.name);
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), prefix + c.name + c.error);
    }
  }
}

TEST(OpenPluginsSkillTextTest, TheNameIsSetInTheFrontMatterOrAFrontMatterIsAdded) {
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      // name and description: the description stays, the name is replaced in place
      {"---\nname: hello\ndescription: Says hi\n---\nBody\n",
       "---\nname: demo:hello\ndescription: Says hi\n---\nBody\n"},
      // a new key goes last
      {"---\ndescription: d\n---\nBody", "---\ndescription: d\nname: demo:hello\n---\nBody"},
      // no front matter: a front matter of its own above the unchanged text
      {"Just text\n", "---\nname: demo:hello\n---\nJust text\n\n"},
      // front matter that is no mapping: only the name, then the text after the closing marker
      {"---\n[unclosed\n---\nBody\n", "---\nname: demo:hello\n---\nBody\n"},
      // nothing but a front matter, up to the end of the file: renamed in place, the body stays empty
      {"---\nname: x\ndescription: d\n---", "---\nname: demo:hello\ndescription: d\n---"},
      {"---\nname: x\n---\n", "---\nname: demo:hello\n---\n"},
      // no closing marker
      {"---\nname: x\n", "---\nname: demo:hello\n---\n---\nname: x\n\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(open_plugins::rename_skill_text("demo:hello", c.text), c.expected) << c.text;

  // A skill that is all front matter keeps its description under the new name.
  const auto skill = sources::parse_skill_content(
      open_plugins::rename_skill_text("demo:hello", "---\nname: x\ndescription: d\n---"), "/s", false, false);
  ASSERT_TRUE(skill);
  EXPECT_EQ(skill->name, "demo:hello");
  EXPECT_EQ(skill->description, "d");
  EXPECT_EQ(skill->content, "");
}

TEST_F(FormatsTest, TheFormatTestTakesManifestsAndMarkersButLeavesGeminiCheckouts) {
  put("skills/a/SKILL.md", "A");
  EXPECT_TRUE(is_format_not_supported(install_open().error())) << "only a skills folder";
  put("gemini-extension.json", R"({"name":"g","version":"1"})");
  put("commands/x.md", "x");
  EXPECT_TRUE(is_format_not_supported(install_open().error())) << "markers and a Gemini manifest";
  EXPECT_TRUE(plugins_listing().empty());

  put("plugin.json", R"({"name":"demo"})");
  auto with_manifest = install_open();
  ASSERT_TRUE(with_manifest) << with_manifest.error().message();
  EXPECT_EQ(with_manifest->name, "demo");

  fakes::TempDir other;
  fakes::write_file(other / "agents" / "a.md", "x");
  EXPECT_TRUE(open_plugins::is_open_plugins_checkout(other.path())) << "a marker alone";
}

TEST_F(FormatsTest, AnOpenPluginsInstallRenamesSkillsInTheCopyOnly) {
  put(".nuvex-plugin/plugin.json", R"({"version":"1.2.0"})");
  put("skills/zeta/SKILL.md", "---\nname: zeta\ndescription: Last\n---\nZ body\n");
  put("skills/alpha/SKILL.md", "Alpha body");
  put("skills/alpha/notes.txt", "kept");
  // Installing only reads hooks and servers: nothing of these may run.
  const fs::path marker = dir / "ran";
  put("hooks/hooks.json",
      R"({"hooks":{"SessionStart":[{"hooks":[{"type":"command","command":"touch )" + marker.string() + R"("}]}]}})");
  put(".mcp.json", R"({"mcpServers":{"s":{"command":"sh","args":["-c","touch )" + marker.string() + R"("]}}})");

  auto install = install_open("https://example.invalid/team/demo.git/");
  ASSERT_TRUE(install) << install.error().full_message();
  EXPECT_EQ(install->name, "demo");
  EXPECT_EQ(install->version, "1.2.0");
  EXPECT_EQ(install->format, PluginFormat::OpenPlugins);
  EXPECT_EQ(install->path, plugins() / "demo");
  EXPECT_EQ(install->source, "https://example.invalid/team/demo.git/");
  EXPECT_EQ(skill_names(*install), (std::vector<std::string>{"demo:alpha", "demo:zeta"}));
  EXPECT_EQ(install->skills[0].path, plugins() / "demo" / "skills" / "alpha");

  EXPECT_EQ(plugins_listing(), std::vector<std::string>{"demo"});
  EXPECT_EQ(fakes::read_file(plugins() / "demo" / "skills" / "zeta" / "SKILL.md"),
            "---\nname: demo:zeta\ndescription: Last\n---\nZ body\n");
  EXPECT_EQ(fakes::read_file(plugins() / "demo" / "skills" / "alpha" / "SKILL.md"),
            "---\nname: demo:alpha\n---\nAlpha body\n");
  EXPECT_EQ(fakes::read_file(plugins() / "demo" / "skills" / "alpha" / "notes.txt"), "kept");
  EXPECT_EQ(fakes::read_file(checkout() / "skills" / "alpha" / "SKILL.md"), "Alpha body");
  EXPECT_EQ(read_install_metadata(plugins() / "demo")->format, "open-plugins");
  EXPECT_FALSE(fs::exists(marker));

  // The same plugin again: refused, the first one untouched.
  put("skills/alpha/SKILL.md", "changed");
  auto again = install_open("https://example.invalid/team/demo.git/");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "Plugin 'demo' is already installed at " + (plugins() / "demo").string());
  EXPECT_EQ(fakes::read_file(plugins() / "demo" / "skills" / "alpha" / "SKILL.md"),
            "---\nname: demo:alpha\n---\nAlpha body\n");
}

TEST_F(FormatsTest, AnInstalledSkillReadsBackAsItReadBeforeInstalling) {
  // Each description as written in the source's front matter, where it ends
  // the front matter.
  const std::vector<std::string> descriptions = {
      "Says hi",
      R"("a \x2D-- b")",
      R"("ends in a line break\n")",
      R"("two\nlines\n")",
      R"("  padded  ")",
      "|\n  a literal\n  block",
      "''",
  };
  put("plugin.json", R"({"name":"demo"})");
  for (std::size_t i = 0; i < descriptions.size(); ++i)
    put("skills/s" + std::to_string(i) + "/SKILL.md",
        "---\nname: s" + std::to_string(i) + "\ndescription: " + descriptions[i] + "\n---\nThe body.\n");
  ASSERT_TRUE(install_open());
  for (std::size_t i = 0; i < descriptions.size(); ++i) {
    SCOPED_TRACE(descriptions[i]);
    const fs::path relative = fs::path("skills") / ("s" + std::to_string(i)) / "SKILL.md";
    const auto before = sources::parse_skill_content(fakes::read_file(checkout() / relative), "/s", false, false);
    const std::string installed = fakes::read_file(plugins() / "demo" / relative);
    const auto after = sources::parse_skill_content(installed, "/s", false, false);
    ASSERT_TRUE(before);
    ASSERT_TRUE(after) << installed;
    EXPECT_EQ(after->name, "demo:s" + std::to_string(i));
    EXPECT_EQ(after->description, before->description) << installed;
    EXPECT_EQ(after->content, before->content) << installed;
  }
}

TEST_F(FormatsTest, AnOpenPluginsCheckoutThatFailsALaterCheckInstallsNothing) {
  const struct {
    std::string what;
    std::vector<std::pair<std::string, std::string>> files;
    std::string error;
  } cases[] = {
      {"blank server command",
       {{"plugin.json", R"({"name":"demo"})"}, {".mcp.json", R"({"mcpServers":{"srv":{"command":"  "}}})"}},
       "Open Plugins MCP server 'srv' command must not be empty"},
      {"listed server document",
       {{"plugin.json", R"({"name":"demo","mcpServers":["./more.json"]})"},
        {"more.json", R"({"mcpServers":{"b":{"command":""}}})"}},
       "Open Plugins MCP server 'b' command must not be empty"},
      {"server document that is no JSON",
       {{"plugin.json", R"({"name":"demo"})"}, {".mcp.json", "{"}},
       "Failed to parse "},
      {"name derived from the address",
       {{"commands/c.md", "c"}},
       "Invalid Open Plugins name 'My_Repo'. Names may only contain lowercase letters, numbers, dashes, and periods"},
  };
  for (const auto& c : cases) {
    dir.clear();
    for (const auto& [path, text] : c.files) put(path, text);
    auto install = install_open("/srv/My_Repo.git.git");
    ASSERT_FALSE(install) << c.what;
    EXPECT_TRUE(install.error().message().starts_with(c.error)) << c.what << ": " << install.error().message();
    EXPECT_TRUE(plugins_listing().empty()) << c.what;
  }
}

TEST_F(FormatsTest, ALinkedSkillFolderIsNotCopiedAndFailsTheInstall) {
  put("plugin.json", R"({"name":"demo"})");
  fakes::write_file(dir / "elsewhere" / "SKILL.md", "---\nname: far\n---\nx");
  fs::create_directories(checkout() / "skills");
  fs::create_directory_symlink(dir / "elsewhere", checkout() / "skills" / "far");
  auto install = install_open();
  ASSERT_FALSE(install);
  EXPECT_EQ(plugins_listing(), std::vector<std::string>{}) << "no plugin and no staging folder";
}

TEST_F(FormatsTest, APluginWithoutSkillsInstallsWithAnEmptyList) {
  put("plugin.json", R"({"name":"bare"})");
  auto install = install_open();
  ASSERT_TRUE(install) << install.error().message();
  EXPECT_TRUE(install->skills.empty());
  EXPECT_EQ(install->version, "unknown");
}

TEST_F(FormatsTest, AGeminiExtensionInstallsItsSkillsUnchanged) {
  put("gemini-extension.json", R"({"name":"My-Ext2","version":"0.3"})");
  put("skills/SKILL.md", "top skill, no front matter");
  put("skills/b/SKILL.md", "---\nname: bee\n---\nB");
  put("skills/a/SKILL.md", "A");
  auto install = install_gemini();
  ASSERT_TRUE(install) << install.error().full_message();
  EXPECT_EQ(install->name, "My-Ext2");
  EXPECT_EQ(install->version, "0.3");
  EXPECT_EQ(install->format, PluginFormat::Gemini);
  EXPECT_EQ(skill_names(*install), (std::vector<std::string>{"a", "bee", "skills"}));
  EXPECT_EQ(install->skills[2].path, plugins() / "My-Ext2" / "skills");
  EXPECT_EQ(fakes::read_file(plugins() / "My-Ext2" / "skills" / "b" / "SKILL.md"), "---\nname: bee\n---\nB");
  EXPECT_EQ(read_install_metadata(plugins() / "My-Ext2")->format, "gemini");
}

TEST_F(FormatsTest, GeminiRefusals) {
  const struct {
    std::string manifest;
    bool with_skill;
    std::string error;
  } cases[] = {
      {R"({"name":"ext","version":"1"})", false, "Plugin 'ext' does not contain any Gemini skills"},
      {R"({"name":"ext"})", true, "Failed to parse " + (checkout() / "gemini-extension.json").string()},
      {R"({"name":"ext","name":"x","version":"1"})", true, "Failed to parse "},
      {R"({"name":"","version":"1"})", true, "Gemini extension name must not be empty"},
      {R"({"name":"my.ext","version":"1"})", true,
       "Invalid Gemini extension name 'my.ext'. Names may only contain letters, numbers, and dashes"},
      {R"({"name":"my_ext","version":"1"})", true,
       "Invalid Gemini extension name 'my_ext'. Names may only contain letters, numbers, and dashes"},
  };
  for (const auto& c : cases) {
    dir.clear();
    put("gemini-extension.json", c.manifest);
    if (c.with_skill) put("skills/a/SKILL.md", "A");
    auto install = install_gemini();
    ASSERT_FALSE(install) << c.manifest;
    EXPECT_TRUE(install.error().message().starts_with(c.error)) << c.manifest << ": " << install.error().message();
    EXPECT_TRUE(plugins_listing().empty()) << c.manifest;
  }
  dir.clear();
  put("plugin.json", "{}");
  EXPECT_TRUE(is_format_not_supported(install_gemini().error()));
}

}  // namespace
}  // namespace nuvex::plugins
