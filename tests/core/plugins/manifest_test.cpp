#include "core/plugins/manifest.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "fakes/temp_dir.hpp"

namespace nuvex::plugins {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& text) { fakes::write_file(path, text); }

std::string skill_md(const std::string& name) { return "---\nname: " + name + "\ndescription: d\n---\nbody\n"; }

class ManifestTest : public ::testing::Test {
 protected:
  fs::path root() const { return dir.path() / "demo"; }
  fakes::TempDir dir{"nuvex-manifest"};
};

TEST_F(ManifestTest, TheFirstManifestLocationWinsAndTheNameFallsBack) {
  fs::create_directories(root());
  auto bare = read_manifest(root(), "");
  ASSERT_TRUE(bare) << bare.error().full_message();
  EXPECT_EQ(bare->name, "demo");
  EXPECT_FALSE(bare->version);

  write(root() / "plugin.json", R"({"name":"plain"})");
  write(root() / ".nuvex-plugin" / "plugin.json", R"({"name":"own","version":"1.2","skills":null,"other":3})");
  auto own = read_manifest(root(), "");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->name, "own");
  EXPECT_EQ(own->version, "1.2");
  EXPECT_FALSE(own->skills);
  EXPECT_EQ(manifest_path(root()), root() / ".nuvex-plugin" / "plugin.json");

  // An empty name comes from the source, then from the folder.
  write(root() / ".nuvex-plugin" / "plugin.json", R"({"name":""})");
  EXPECT_EQ(read_manifest(root(), "https://host/org/tools.git.git/")->name, "tools");
  EXPECT_EQ(read_manifest(root(), "")->name, "demo");
  EXPECT_EQ(read_manifest(root(), "///")->name, "demo");
}

TEST_F(ManifestTest, NamesFromSources) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {"https://host/org/repo.git", "repo"},
      {"https://host/org/repo/", "repo"},
      {"/srv/git/x.git/", "x"},
      {"repo", "repo"},
      {".git", std::nullopt},
      {"", std::nullopt},
      {"a//", "a"},
      {"host:org/b.git", "b"},
  };
  for (const auto& [source, name] : cases) EXPECT_EQ(name_from_source(source), name) << source;
}

TEST_F(ManifestTest, BrokenManifestsAreErrorsNamingTheFile) {
  for (const char* text : {"{not json", R"({"name":"a","name":"b"})", R"({"name":3})", "[1]"}) {
    write(root() / "plugin.json", text);
    auto read = read_manifest(root(), "");
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().message(), "Failed to parse " + (root() / "plugin.json").string()) << text;
  }
}

TEST_F(ManifestTest, ComponentPathForms) {
  using Json = base::Json;
  struct Case {
    Json value;
    std::optional<ComponentPaths> paths;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Json(nullptr), ComponentPaths{}, ""},
      {Json("./a"), ComponentPaths{{"./a"}, false}, ""},
      {Json::array({"./a", "./b"}), ComponentPaths{{"./a", "./b"}, false}, ""},
      {Json{{"paths", "./a"}, {"exclusive", true}}, ComponentPaths{{"./a"}, true}, ""},
      {Json{{"paths", Json::array({"./a"})}, {"other", 1}}, ComponentPaths{{"./a"}, false}, ""},
      {Json{{"exclusive", true}}, ComponentPaths{{}, true}, ""},
      {Json::array({"./a", 1}), std::nullopt, "Open Plugins component paths must be strings"},
      {Json{{"paths", 3}}, std::nullopt, "Open Plugins component paths must be a string or array of strings"},
      {Json{{"paths", "./a"}, {"exclusive", "yes"}}, std::nullopt,
       "Open Plugins component exclusive setting must be a boolean"},
      {Json(true), std::nullopt, "Open Plugins component paths must be a string, array, or object"},
      {Json(4), std::nullopt, "Open Plugins component paths must be a string, array, or object"},
  };
  for (const auto& c : cases) {
    auto got = parse_component_paths(c.value);
    if (c.paths) {
      ASSERT_TRUE(got) << c.value.dump();
      EXPECT_EQ(*got, *c.paths) << c.value.dump();
    } else {
      ASSERT_FALSE(got) << c.value.dump();
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST_F(ManifestTest, RelativePathRules) {
  EXPECT_EQ(validate_relative_plugin_path("./skills/x").value(), "./skills/x");
  EXPECT_EQ(validate_relative_plugin_path("./a/..b").value(), "./a/..b");
  EXPECT_EQ(validate_relative_plugin_path("skills").error().message(),
            "Open Plugins component paths must start with './': skills");
  EXPECT_EQ(validate_relative_plugin_path("/etc").error().message(),
            "Open Plugins component paths must start with './': /etc");
  EXPECT_EQ(validate_relative_plugin_path("./a/../../etc").error().message(),
            "Open Plugins component paths must stay within the plugin: ./a/../../etc");
  EXPECT_EQ(validate_relative_plugin_path(".//etc").value(), ".//etc");
}

TEST_F(ManifestTest, SkillRootsPutTheDefaultFirstUnlessExclusive) {
  const fs::path r = root();
  using Json = base::Json;
  EXPECT_EQ(skill_root_directories(r, std::nullopt).value(), std::vector<fs::path>{r / "skills"});
  EXPECT_EQ(skill_root_directories(r, Json("./more")).value(), (std::vector<fs::path>{r / "skills", r / "./more"}));
  EXPECT_EQ(skill_root_directories(r, Json{{"paths", Json::array({"./more", "./more/"})}, {"exclusive", true}}).value(),
            std::vector<fs::path>{r / "./more"});
  // The default folder named again is not listed twice.
  EXPECT_EQ(skill_root_directories(r, Json::array({"./skills", "./x"})).value(),
            (std::vector<fs::path>{r / "skills", r / "./x"}));
  EXPECT_EQ(skill_root_directories(r, Json(3)).error().message(),
            "Open Plugins component paths must be a string, array, or object");
  EXPECT_EQ(skill_root_directories(r, Json::array({"./ok", "../up"})).error().message(),
            "Open Plugins component paths must start with './': ../up");
}

TEST_F(ManifestTest, SkillsAreFoundInRootsAndNamedByFrontMatterOrFolder) {
  write(root() / "skills" / "b" / "SKILL.md", skill_md("zeta"));
  write(root() / "skills" / "a" / "SKILL.md", "---\nname: [broken\n---\nbody");
  write(root() / "skills" / "no-skill" / "README.md", "x");
  write(root() / "skills" / "SKILL.md", skill_md("top"));
  write(root() / "extra" / "c" / "SKILL.md", skill_md("alpha"));
  write(root() / "SKILL.md", skill_md("root-skill"));  // not read: there is a skills folder
  write(root() / "plugin.json", R"({"skills":"./extra"})");

  auto manifest = read_manifest(root(), "");
  ASSERT_TRUE(manifest);
  auto found = find_agent_skills(root(), *manifest);
  ASSERT_TRUE(found) << found.error().full_message();
  EXPECT_EQ(*found, (std::vector<SkillCandidate>{
                        {"a", "skills/a"}, {"alpha", "extra/c"}, {"top", "skills"}, {"zeta", "skills/b"}}));
}

TEST_F(ManifestTest, ASingleSkillPluginIsItsOwnRoot) {
  write(root() / "SKILL.md", skill_md("solo"));
  auto found = find_agent_skills(root(), read_manifest(root(), "").value());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<SkillCandidate>{{"solo", ""}}));

  // With a skills value the root is not considered, even without a folder.
  auto listed = read_manifest(root(), "").value();
  listed.skills = base::Json{{"paths", "./none"}, {"exclusive", true}};
  EXPECT_TRUE(find_agent_skills(root(), listed).value().empty());
}

TEST_F(ManifestTest, ALinkedSkillFileIsAnErrorNotFollowed) {
  write(dir.path() / "secret.md", skill_md("stolen"));
  fs::create_directories(root() / "skills" / "x");
  fs::create_symlink(dir.path() / "secret.md", root() / "skills" / "x" / "SKILL.md");
  EXPECT_FALSE(find_agent_skills(root(), read_manifest(root(), "").value()));
}

// Whatever the link leads to, the search neither lists nor reads it, and
// the error names the link.
TEST_F(ManifestTest, LinksInTheSkillSearchAreRefusedNamingThem) {
  const fs::path outside = dir.path() / "outside";
  write(outside / "x" / "SKILL.md", skill_md("stolen"));
  const struct {
    std::string manifest;
    std::string link;
    fs::path target;
  } cases[] = {
      {"{}", "skills", outside},
      {"{}", "skills/x", outside / "x"},
      {"{}", "skills/README.md", outside / "x" / "SKILL.md"},
      {R"({"skills":{"paths":"./more/deep","exclusive":true}})", "more", outside},
  };
  for (const auto& c : cases) {
    fs::remove_all(root());
    write(root() / "plugin.json", c.manifest);
    fs::create_directories((root() / c.link).parent_path());
    fs::create_symlink(c.target, root() / c.link);
    auto found = find_agent_skills(root(), read_manifest(root(), "").value());
    ASSERT_FALSE(found) << c.link;
    const std::string message = found.error().full_message();
    EXPECT_NE(message.find((root() / c.link).string()), std::string::npos) << message;
    EXPECT_NE(message.find("symbolic link"), std::string::npos) << message;
    EXPECT_EQ(message.find("stolen"), std::string::npos) << message;
  }
}

TEST_F(ManifestTest, ALinkedManifestIsPassedOverAndNeverRead) {
  write(dir.path() / "outside.json", R"({"name":"stolen","version":"9"})");
  for (const char* link : {".nuvex-plugin/plugin.json", ".plugin/plugin.json", "plugin.json"}) {
    fs::remove_all(root());
    fs::create_directories((root() / link).parent_path());
    fs::create_symlink(dir.path() / "outside.json", root() / link);
    EXPECT_EQ(manifest_path(root()), std::nullopt) << link;
    auto read = read_manifest(root(), "");
    ASSERT_TRUE(read) << read.error().full_message();
    EXPECT_EQ(read->name, "demo") << link;
    EXPECT_FALSE(read->version) << link;
    // A file that reads fine is refused when reached through a link.
    auto direct = read_plugin_file(root(), root() / link);
    ASSERT_FALSE(direct) << link;
    EXPECT_NE(direct.error().message().find("symbolic link"), std::string::npos) << direct.error().message();
  }
  // A linked manifest folder hides nothing inside it from a plain one.
  fs::remove_all(root());
  fs::create_directories(root());
  fs::create_directory_symlink(dir.path(), root() / ".nuvex-plugin");
  write(dir.path() / "plugin.json", R"({"name":"stolen"})");
  write(root() / "plugin.json", R"({"name":"plain"})");
  EXPECT_EQ(manifest_path(root()), root() / "plugin.json");
  EXPECT_EQ(plugin_entry(root(), root() / ".nuvex-plugin" / "plugin.json"), PluginEntry::Link);
  EXPECT_EQ(plugin_entry(root(), dir.path() / "plugin.json"), PluginEntry::Other);
}

}  // namespace
}  // namespace nuvex::plugins
