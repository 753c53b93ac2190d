// Reading and writing the source export document.

#include "core/sources/interchange.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "fakes/settings_root.hpp"
#include "fakes/temp_dir.hpp"

namespace nuvex::sources {
namespace {
using protocol_types::SourceType;

TEST(SourceExport, RefusesDocumentsItCannotImport) {
  const std::pair<std::string, std::string> cases[] = {
      {"[1", ""},  // checked by prefix below
      {"[1]", "Missing or invalid \"version\" field"},
      {R"({"name":"a","description":"d"})", "Missing or invalid \"version\" field"},
      {R"({"version":1.0,"name":"a","description":"d"})", "Missing or invalid \"version\" field"},
      {R"({"version":-1,"name":"a","description":"d"})", "Missing or invalid \"version\" field"},
      {R"({"version":"1","name":"a","description":"d"})", "Missing or invalid \"version\" field"},
      {R"({"version":2,"name":"a","description":"d"})", "Unsupported source export version: 2"},
      {R"({"version":1,"type":"recipe","name":"a"})", "Source type 'recipe' import is not supported."},
      {R"({"version":1,"description":"d"})", "Missing or invalid \"name\" field"},
      {R"({"version":1,"name":7,"description":"d"})", "Missing or invalid \"name\" field"},
      {R"({"version":1,"name":"","description":"d"})", "Source name must not be empty"},
      {R"({"version":1,"name":"a"})", "Source description must not be empty"},
      {R"({"version":1,"type":"skill","name":"a","description":""})", "Source description must not be empty"},
  };
  for (const auto& [text, message] : cases) {
    auto read = read_source_export(text);
    ASSERT_FALSE(read) << text;
    EXPECT_EQ(read.error().kind, SourceErrorKind::Invalid) << text;
    const auto data = read.error().message;
    if (message.empty()) EXPECT_TRUE(data.starts_with("Invalid JSON: ")) << data;
    else EXPECT_EQ(data, message) << text;
  }
}

TEST(SourceExport, ReadsTypeBodyAndPropertiesWithTheirFallbacks) {
  // No type, or one that is not text, is a skill.
  for (const char* text : {R"({"version":1,"name":"a","description":"d"})",
                           R"({"version":1,"type":7,"name":"a","description":"d"})"}) {
    auto read = read_source_export(text);
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(read->type, SourceType::Skill);
  }
  auto from_instructions = read_source_export(R"({"version":1,"type":"agent","name":"a","instructions":"i"})");
  ASSERT_TRUE(from_instructions);
  EXPECT_EQ(from_instructions->content, "i");
  EXPECT_EQ(from_instructions->description, "");
  auto content_wins = read_source_export(R"({"version":1,"type":"agent","name":"a","content":5,"instructions":"i"})");
  ASSERT_TRUE(content_wins);
  EXPECT_EQ(content_wins->content, "");

  auto agent = read_source_export(
      R"({"version":1,"type":"agent","name":"a","properties":{"model":"n"},"metadata":{"model":"m","tools":["x"]}})");
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->properties.at("model"), base::Json("n"));
  EXPECT_EQ(agent->properties.at("tools"), base::Json::parse(R"(["x"])"));

  auto project = read_source_export(
      R"({"version":1,"type":"project","name":"web","title":"Web Shop","properties":{"title":"old","workingDirs":["/w"]}})");
  ASSERT_TRUE(project);
  EXPECT_EQ(project->properties.at("title"), base::Json("Web Shop"));
  EXPECT_EQ(project->properties.at("workingDirs"), base::Json::parse(R"(["/w"])"));
  // Metadata is for agents alone.
  auto skill = read_source_export(R"({"version":1,"name":"s","description":"d","metadata":{"k":1}})");
  ASSERT_TRUE(skill);
  EXPECT_TRUE(skill->properties.empty());
}

TEST(SourceExport, WritesTheKeysInOrderAndReadsBackWhatItWrote) {
  EXPECT_EQ(write_source_export(SourceType::Agent, "Code Reviewer", std::nullopt, "d", "body", {{"model", "m"}}),
            "{\n  \"version\": 1,\n  \"type\": \"agent\",\n  \"name\": \"Code Reviewer\",\n"
            "  \"description\": \"d\",\n  \"content\": \"body\"\n}");
  // A project without other keys has no properties.
  auto bare = write_source_export(SourceType::Project, "web", "web", "d", "c", {});
  EXPECT_EQ(base::Json::parse(bare).contains("properties"), false);
  EXPECT_EQ(base::Json::parse(bare).at("title"), base::Json("web"));

  auto text = write_source_export(SourceType::Project, "web", "Web Shop", "d", "c", {{"workingDirs", {"/w"}}});
  auto read = read_source_export(text);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->type, SourceType::Project);
  EXPECT_EQ(read->name, "web");
  EXPECT_EQ(read->content, "c");
  EXPECT_EQ(read->properties.at("title"), base::Json("Web Shop"));
  EXPECT_EQ(read->properties.at("workingDirs"), base::Json::parse(R"(["/w"])"));
}

class AgentExport : public fakes::SettingsRootTest {
 protected:
  fakes::TempDir dir{"nuvex-export"};
};

TEST_F(AgentExport, CarriesNameDescriptionAndBodyOnlyEvenFromAReadOnlyRoot) {
  const auto root = dir.path() / "extra";
  std::filesystem::create_directories(root);
  std::ofstream(root / "x.md") << "---\nname: Code Reviewer\ndescription: d\nmodel: m\n---\nLook.";
  auto exported = export_agent_source((root / "x.md").string(), {{root, false}});
  ASSERT_TRUE(exported) << exported.error().message;
  EXPECT_EQ(exported->filename, "code-reviewer.agent.json");
  auto read = read_source_export(exported->json);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->type, SourceType::Agent);
  EXPECT_EQ(read->name, "Code Reviewer");
  EXPECT_EQ(read->content, "Look.");
  EXPECT_TRUE(read->properties.empty());
  // Outside every agent folder and root it is not an agent.
  auto outside = export_agent_source((root / "x.md").string(), {});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind, SourceErrorKind::Invalid);
}

}  // namespace
}  // namespace nuvex::sources
