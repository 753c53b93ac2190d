// Exporting sources as documents and importing them under free names.

#include "core/source_ops/interchange.hpp"

#include <gtest/gtest.h>

#include "core/source_ops/editing.hpp"
#include "core/source_ops/source_ops_fixture.hpp"

namespace nuvex::source_ops {
namespace {
namespace fs = std::filesystem;
using testing::failure;
using testing::invalid;

class SourceInterchange : public testing::SourcesTest {};

base::Json document_of(const ExportedSource& exported) { return base::Json::parse(exported.json); }

TEST_F(SourceInterchange, ExportsEachTypeWithItsFileName) {
  write_skill(global_skills() / "review", "review", "Look closely.");
  auto agent = create_source(SourceType::Agent, "Code Reviewer", "Reviews", "Body.", false, project().string(),
                             {{"model", "m"}});
  ASSERT_TRUE(agent);
  const auto plain = write_project("plain", "name: plain\ndescription: d\n");
  const auto rich = write_project("web", "name: Web Shop\ndescription: d\nworkingDirs: [/w]\n");

  const struct {
    SourceType type;
    std::string path;
    const char* filename;
    base::Json document;
  } cases[] = {
      {SourceType::Skill, (global_skills() / "review").string(), "review.skill.json",
       {{"version", 1}, {"type", "skill"}, {"name", "review"}, {"description", "d"}, {"content", "Look closely."}}},
      // Only name, description and body travel with an agent.
      {SourceType::Agent, agent->path, "code-reviewer.agent.json",
       {{"version", 1}, {"type", "agent"}, {"name", "Code Reviewer"}, {"description", "Reviews"}, {"content", "Body."}}},
      {SourceType::Project, plain.string(), "plain.project.json",
       {{"version", 1}, {"type", "project"}, {"name", "plain"}, {"title", "plain"}, {"description", "d"},
        {"content", "notes"}}},
      {SourceType::Project, rich.string(), "web.project.json",
       {{"version", 1}, {"type", "project"}, {"name", "web"}, {"title", "Web Shop"}, {"description", "d"},
        {"content", "notes"}, {"properties", {{"workingDirs", base::Json::array({"/w"})}}}}},
  };
  for (const auto& c : cases) {
    auto exported = export_source_with_roots(c.type, c.path, {});
    ASSERT_TRUE(exported) << c.path << ": " << failure(exported).second;
    EXPECT_EQ(exported->filename, c.filename);
    EXPECT_EQ(document_of(*exported), c.document) << exported->json;
    EXPECT_NE(exported->json.find("\n  \"version\": 1"), std::string::npos);
  }
  EXPECT_EQ(failure(export_source_with_roots(SourceType::BuiltinSkill, "builtin://skills/x", {})),
            invalid("Source type 'builtin skill' export is not supported."));
}

TEST_F(SourceInterchange, ATakenSkillOrProjectNameGetsAnImportedSuffix) {
  const std::string skill = R"({"version":1,"name":"review","description":"d","content":"c"})";
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    auto imported = import_sources(skill, false, project().string());
    ASSERT_TRUE(imported) << failure(imported).second;
    ASSERT_EQ(imported->size(), 1u);
    paths.push_back(imported->front().path);
  }
  const auto base = project() / ".agents" / "skills";
  EXPECT_EQ(paths, (std::vector<std::string>{(base / "review").string(), (base / "review-imported").string(),
                                             (base / "review-imported-2").string()}));

  // Suffixed, a long name breaks the skill-name rule.
  const std::string long_name(60, 'x');
  fs::create_directories(base / long_name);
  auto too_long = import_sources(R"({"version":1,"name":")" + long_name + R"(","description":"d"})", false,
                                 project().string());
  EXPECT_EQ(failure(too_long).first, sources::SourceErrorKind::Invalid);
  EXPECT_NE(failure(too_long).second.find("at most 64"), std::string::npos) << failure(too_long).second;

  const std::string project_doc =
      R"({"version":1,"type":"project","name":"web","title":"Web Shop","description":"","properties":{"title":"x","workingDirs":["/w"]}})";
  for (const char* slug : {"web", "web-imported"}) {
    auto imported = import_sources(project_doc, false, project().string());
    ASSERT_TRUE(imported) << failure(imported).second;
    EXPECT_EQ(imported->front().name, slug);
    EXPECT_TRUE(imported->front().global);
    EXPECT_EQ(imported->front().properties.at("title"), base::Json("Web Shop"));
    EXPECT_EQ(imported->front().properties.at("workingDirs"), base::Json::array({"/w"}));
  }
}

TEST_F(SourceInterchange, AnAgentKeepsItsNameInANumberedFile) {
  const std::string doc =
      R"({"version":1,"type":"agent","name":"Code Reviewer","description":"","metadata":{"model":"m","tools":"t"},"properties":{"model":"n"}})";
  const auto folder = project() / ".agents" / "agents";
  for (const char* file : {"code-reviewer.md", "code-reviewer-2.md"}) {
    auto imported = import_sources(doc, false, project().string());
    ASSERT_TRUE(imported) << failure(imported).second;
    EXPECT_EQ(imported->front().path, (folder / file).string());
    EXPECT_EQ(imported->front().name, "Code Reviewer");
    EXPECT_EQ(imported->front().properties.at("model"), base::Json("n"));
    EXPECT_EQ(imported->front().properties.at("tools"), base::Json("t"));
  }
  EXPECT_EQ(failure(import_sources(doc, false, std::nullopt)), invalid("projectDir is required when global is false"));
}

}  // namespace
}  // namespace nuvex::source_ops
