// What a client lists: which types, in which order, and what comes with them.

#include "core/source_ops/listing.hpp"

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "core/source_ops/source_ops_fixture.hpp"

namespace nuvex::source_ops {
namespace {
namespace fs = std::filesystem;
using testing::failure;
using testing::invalid;
using testing::names;

class SourceListing : public testing::SourcesTest {};

TEST_F(SourceListing, WithoutATypeGivesSkillsAndProjectsSortedByNameBytes) {
  write_skill(global_skills() / "zeta", "zeta");
  write_skill(project() / ".agents" / "skills" / "alpha", "alpha");
  write_project("beta");
  write_project("Web");
  write_agent(home() / ".agents" / "agents" / "aaa.md", "aaa");

  for (const char* folder : {"", "   "}) {
    auto listed = list_sources_with_roots(std::nullopt, project().string() + folder, false, {});
    ASSERT_TRUE(listed) << failure(listed).second;
    // Upper case sorts before lower case; agents and built-in skills are not
    // listed unless asked for.
    EXPECT_EQ(names(*listed), (std::vector<std::string>{"Web", "alpha", "beta", "zeta"})) << folder;
  }
  // A blank project folder is none: the project's own skill is gone.
  auto blank = list_sources_with_roots(std::nullopt, "  ", false, {});
  ASSERT_TRUE(blank);
  EXPECT_EQ(names(*blank), (std::vector<std::string>{"Web", "beta", "zeta"}));
}

TEST_F(SourceListing, RecipesAreNotListed) {
  for (auto [type, text] : {std::pair{SourceType::Recipe, "recipe"}, std::pair{SourceType::Subrecipe, "subrecipe"}})
    EXPECT_EQ(failure(list_sources_with_roots(type, std::nullopt, false, {})),
              invalid(std::string("Source type '") + text + "' is not supported for listing."));
}

TEST_F(SourceListing, AgentsOfAProjectHideGlobalOnesAndBringTheProjectsChecks) {
  write_agent(project() / ".agents" / "agents" / "reviewer.md", "Reviewer");
  write_agent(home() / ".agents" / "agents" / "reviewer.md", "reviewer");
  write_agent(home() / ".agents" / "agents" / "helper.md", "helper");
  fakes::write_file(project() / ".agents" / "checks" / "lint.md", "---\ndescription: lint it\nmodel: m\n---\nLint.");
  fakes::write_file(home() / ".config" / "nuvex" / "checks" / "style.md", "---\nname: style\n---\nStyle.");

  auto listed = list_sources_with_roots(SourceType::Agent, project().string(), false, {});
  ASSERT_TRUE(listed) << failure(listed).second;
  ASSERT_EQ(names(*listed), (std::vector<std::string>{"Reviewer", "helper", "lint", "style"}));
  EXPECT_FALSE((*listed)[0].global);
  const auto& lint = (*listed)[2];
  EXPECT_EQ(lint.type, SourceType::Agent);
  EXPECT_EQ(lint.properties.at("kind"), base::Json("check"));
  EXPECT_EQ(lint.properties.at("model"), base::Json("m"));
  EXPECT_FALSE(lint.global);
  EXPECT_TRUE((*listed)[3].global);

  // No project folder: no project agents and no checks.
  auto global = list_sources_with_roots(SourceType::Agent, " ", false, {});
  ASSERT_TRUE(global);
  EXPECT_EQ(names(*global), (std::vector<std::string>{"helper", "reviewer"}));
}

TEST_F(SourceListing, AMissingProjectFolderFailsOnlyTheAgentListing) {
  const auto missing = (dir.path() / "nowhere").string();
  auto agents = list_sources_with_roots(SourceType::Agent, missing, false, {});
  ASSERT_FALSE(agents);
  EXPECT_EQ(agents.error().kind, sources::SourceErrorKind::Failed);
  EXPECT_TRUE(failure(agents).second.starts_with("canonicalize repo root")) << failure(agents).second;
  EXPECT_TRUE(list_sources_with_roots(SourceType::Skill, missing, false, {}));
  EXPECT_TRUE(list_sources_with_roots(SourceType::Project, missing, false, {}));
}

TEST_F(SourceListing, AProjectAgentsFolderLinkedOutsideIsSkippedWithAWarning) {
  write_agent(dir.path() / "elsewhere" / "x.md", "x");
  fs::create_directories(project() / ".agents");
  fs::create_directory_symlink(dir.path() / "elsewhere", project() / ".agents" / "agents");
  base::log::Capture capture;
  auto listed = list_sources_with_roots(SourceType::Agent, project().string(), false, {});
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  bool warned = false;
  for (const auto& r : capture.records())
    warned |= r.message == "Skipping project agent root outside the project: " +
                               (project() / ".agents" / "agents").string();
  EXPECT_TRUE(warned);
}

TEST_F(SourceListing, ProjectSourcesBringTheSkillsOfOtherWorkingFolders) {
  const auto w1 = project() / "w1";
  const auto w2 = project() / "w2";
  write_skill(w1 / ".agents" / "skills" / "one", "one");
  write_skill(w2 / ".agents" / "skills" / "two", "two");
  write_skill(global_skills() / "shared", "shared");
  write_project("web", "name: Web Shop\nworkingDirs: [" + w1.string() + ", " + w2.string() + "]\n");

  auto listed = list_sources_with_roots(SourceType::Skill, w2.string(), true, {});
  ASSERT_TRUE(listed) << failure(listed).second;
  // w2 is the requested folder: its skill comes once, from the plain listing.
  ASSERT_EQ(names(*listed), (std::vector<std::string>{"one", "shared", "two"}));
  EXPECT_EQ((*listed)[0].properties.at("projectName"), base::Json("Web Shop"));
  EXPECT_EQ((*listed)[0].properties.at("projectDir"), base::Json(w1.string()));
  EXPECT_FALSE((*listed)[2].properties.contains("projectName"));
}

TEST_F(SourceListing, BuiltinSkillsComeOnlyWhenAskedForUnderTheirScheme) {
  auto listed = list_sources_with_roots(SourceType::BuiltinSkill, std::nullopt, false, {});
  ASSERT_TRUE(listed);
  ASSERT_FALSE(listed->empty());
  for (const auto& entry : *listed) {
    EXPECT_EQ(entry.type, SourceType::BuiltinSkill);
    EXPECT_EQ(entry.path, "builtin://skills/" + entry.name);
    EXPECT_TRUE(entry.global);
  }
}

}  // namespace
}  // namespace nuvex::source_ops
