// Creating, changing and deleting skills, agents and projects.

#include "core/source_ops/editing.hpp"

#include <gtest/gtest.h>

#include "core/source_ops/source_ops_fixture.hpp"

namespace nuvex::source_ops {
namespace {
namespace fs = std::filesystem;
using testing::failure;
using testing::invalid;

class SourceEditing : public testing::SourcesTest {};

TEST_F(SourceEditing, OnlySkillsAgentsAndProjectsChange) {
  const std::pair<SourceType, const char*> refused[] = {
      {SourceType::BuiltinSkill, "builtin skill"}, {SourceType::Recipe, "recipe"}, {SourceType::Subrecipe, "subrecipe"}};
  for (const auto& [type, text] : refused) {
    const auto message = invalid(std::string("Source type '") + text + "' is not supported for mutation.");
    EXPECT_EQ(failure(create_source(type, "x", "d", "c", true, std::nullopt, {})), message);
    // Refused before the path is looked at.
    EXPECT_EQ(failure(update_source_with_roots(type, "", "x", "d", "c", std::nullopt, {})), message);
    EXPECT_EQ(failure(delete_source_with_roots(type, "", {})), message);
  }
}

TEST_F(SourceEditing, SkillsAreCreatedRenamedAndDeletedInTheirScope) {
  auto created = create_source(SourceType::Skill, "review", "Reviews", "Look.", false, project().string(),
                               {{"tag", "x"}});
  ASSERT_TRUE(created) << failure(created).second;
  const auto folder = project() / ".agents" / "skills" / "review";
  EXPECT_EQ(created->path, folder.string());
  EXPECT_FALSE(created->global);
  EXPECT_NE(fakes::read_file(folder / "SKILL.md").find("name: review"), std::string::npos);

  // A folder of the name is taken, SKILL.md or not.
  fs::create_directories(project() / ".agents" / "skills" / "empty");
  for (const char* name : {"review", "empty"})
    EXPECT_EQ(failure(create_source(SourceType::Skill, name, "d", "c", false, project().string(), {})),
              invalid(std::string("A source named \"") + name + "\" already exists"));
  EXPECT_EQ(failure(create_source(SourceType::Skill, "Bad", "d", "c", false, project().string(), {})).first,
            sources::SourceErrorKind::Invalid);

  auto global = create_source(SourceType::Skill, "helper", "d", "c", true, std::nullopt, {});
  ASSERT_TRUE(global) << failure(global).second;
  EXPECT_TRUE(global->global);
  EXPECT_TRUE(fs::is_regular_file(global_skills() / "helper" / "SKILL.md"));

  // Renaming onto a sibling touches neither; a free name moves the folder
  // and keeps the stored metadata.
  EXPECT_EQ(failure(update_source_with_roots(SourceType::Skill, folder.string(), "empty", "d", "c", std::nullopt, {})),
            invalid("A source named \"empty\" already exists"));
  auto renamed = update_source_with_roots(SourceType::Skill, folder.string(), "audit", "d2", "c2", std::nullopt, {});
  ASSERT_TRUE(renamed) << failure(renamed).second;
  const auto moved = fs::canonical(project()) / ".agents" / "skills" / "audit";
  EXPECT_EQ(renamed->path, moved.string());
  EXPECT_EQ(renamed->properties.at("tag"), base::Json("x"));
  EXPECT_FALSE(fs::exists(folder));

  ASSERT_TRUE(delete_source_with_roots(SourceType::Skill, moved.string(), {}));
  EXPECT_FALSE(fs::exists(moved));
}

TEST_F(SourceEditing, ProjectsIgnoreTheScopeAndKeepTheirSlug) {
  auto created = create_source(SourceType::Project, "web", "Shop", "Sell.", false, project().string(),
                               {{"title", "Web Shop"}, {"workingDirs", base::Json::array({"/w"})}});
  ASSERT_TRUE(created) << failure(created).second;
  const auto file = projects() / "web.md";
  EXPECT_EQ(created->path, file.string());
  EXPECT_TRUE(created->global);
  EXPECT_EQ(created->properties.at("title"), base::Json("Web Shop"));
  EXPECT_NE(fakes::read_file(file).find("name: Web Shop"), std::string::npos);
  EXPECT_EQ(failure(create_source(SourceType::Project, "web", "d", "c", true, std::nullopt, {})),
            invalid("A source named \"web\" already exists"));

  EXPECT_EQ(failure(update_source_with_roots(SourceType::Project, file.string(), "shop", "d", "c", std::nullopt, {})),
            invalid("Project slug cannot be changed (current: \"web\", requested: \"shop\")"));
  auto updated = update_source_with_roots(SourceType::Project, file.string(), "web", "Shop 2", "More.", std::nullopt, {});
  ASSERT_TRUE(updated) << failure(updated).second;
  EXPECT_EQ(updated->content, "More.");
  EXPECT_EQ(updated->properties.at("workingDirs"), base::Json::array({"/w"}));

  ASSERT_TRUE(delete_source_with_roots(SourceType::Project, file.string(), {}));
  EXPECT_FALSE(fs::exists(file));
}

// A second name of the file (a hard link planted beside it, or elsewhere) or
// a link in its place would carry the change out of the source: the write
// refuses it, and the client hears the source is gone rather than that
// writing failed.
TEST_F(SourceEditing, AFileThatIsALinkOrHasASecondNameIsNotFoundAndStaysAsItWas) {
  const auto agent = project() / ".agents" / "agents" / "a.md";
  write_agent(agent, "a");
  const auto skill = global_skills() / "linked";
  write_skill(skill, "linked");
  const auto project_file = write_project("web");
  for (const auto& file : {agent, skill / "SKILL.md", project_file})
    fs::create_hard_link(file, dir.path() / ("second-" + file.filename().string() + file.parent_path().filename().string()));
  // A SKILL.md that is itself a link to a file elsewhere.
  const auto pointing = global_skills() / "pointing";
  fakes::write_file(dir.path() / "elsewhere.md", "---\nname: pointing\ndescription: d\n---\nx");
  fs::create_directories(pointing);
  fs::create_symlink(dir.path() / "elsewhere.md", pointing / "SKILL.md");

  const struct {
    SourceType type;
    fs::path path;
    const char* name;
    std::string not_found;
  } cases[] = {
      {SourceType::Agent, agent, "a", "Source \"" + agent.string() + "\" not found"},
      {SourceType::Skill, skill, "linked", "Source \"" + fs::canonical(skill).string() + "\" not found"},
      {SourceType::Skill, pointing, "pointing", "Source \"" + fs::canonical(pointing).string() + "\" not found"},
      {SourceType::Project, project_file, "web", "Project source \"" + project_file.string() + "\" not found"},
  };
  for (const auto& c : cases) {
    const auto before = fakes::read_file(c.type == SourceType::Skill ? c.path / "SKILL.md" : c.path);
    EXPECT_EQ(failure(update_source_with_roots(c.type, c.path.string(), c.name, "d", "new", std::nullopt, {})),
              invalid(c.not_found));
    EXPECT_EQ(fakes::read_file(c.type == SourceType::Skill ? c.path / "SKILL.md" : c.path), before);
  }

  // Deleting the skill whose SKILL.md is a link is refused the same way, and
  // neither the folder nor the file the link names goes.
  EXPECT_EQ(failure(delete_source_with_roots(SourceType::Skill, pointing.string(), {})),
            invalid("Source \"" + fs::canonical(pointing).string() + "\" not found"));
  EXPECT_TRUE(fs::is_symlink(pointing / "SKILL.md"));
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere.md"));
}

TEST_F(SourceEditing, AProjectIdStandsForItsFirstWorkingFolder) {
  write_project("web", "workingDirs: [/w1, /w2]\n");
  write_project("bare");
  EXPECT_EQ(resolve_source_scope(SourceScope::ProjectId{"web"}), (ResolvedScope{false, "/w1"}));
  for (const char* id : {"bare", "missing", "Not A Slug"})
    EXPECT_EQ(failure(resolve_source_scope(SourceScope::ProjectId{id})),
              invalid(std::string("Project \"") + id + "\" has no working directories configured"));
  EXPECT_EQ(resolve_source_scope(SourceScope::Global{}), (ResolvedScope{true, std::nullopt}));
  EXPECT_EQ(resolve_source_scope(SourceScope::ProjectDir{" /p "}), (ResolvedScope{false, " /p "}));
}

}  // namespace
}  // namespace nuvex::source_ops
